#include "base/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace quenlatch::interrupt {
namespace {

// The handler only writes to a pipe, which is safe in a signal handler; a
// full pipe drops the notification, as a full one-slot queue does.
int pipeFds[2] = {-1, -1};

void onInterrupt(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(pipeFds[1], &byte, 1);
  errno = saved;
}

}  // namespace

void Subscribe() {
  if (pipeFds[0] < 0) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
    ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  }
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // A closed terminal (HUP) and a service manager's stop (TERM) ask for
  // the same orderly end as Ctrl+C.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void Wait() {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace quenlatch::interrupt
