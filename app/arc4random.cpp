// Linked into the portable binary alone. glibc has arc4random from 2.36 on,
// and the static libstdc++ (std::random_device) and libzip built here call
// it: this definition takes its place, so that the binary also runs on
// glibc 2.35 (Ubuntu 22.04). getrandom(2) reads the same kernel source.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" uint32_t arc4random() {
  uint32_t value = 0;
  for (;;) {
    const ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno != EINTR) std::abort();  // no randomness to be had
  }
}
