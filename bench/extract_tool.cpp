// Extracts a tarball into an existing directory: extract_tool FILE DIR.
#include <cstdio>
#include <string>

#include "archive/extract.h"
#include "base/fs.h"
#include "base/io.h"

int main(int argc, char** argv) {
  using namespace quenlatch;
  // Exit status 2 for a wrong argument count, 1 for a file that cannot be read or extracted.
  if (argc != 3) return 2;
  auto body = fs::ReadFile(argv[1]);
  if (!body) {
    std::fprintf(stderr, "%s\n", body.error().message().c_str());
    return 1;
  }
  // The whole tarball is read into memory first and extracted from there into DIR.
  io::MemoryReader src(*body);
  auto r = archive::ExtractTarball(src, argv[2]);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", argv[1], r.error().message().c_str());
    return 1;
  }
  return 0;
}
