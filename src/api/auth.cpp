#include "api/auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenlatch::api {
namespace {

// Far beyond any real token; a larger file is not one.
constexpr size_t kMaxTokenFile = 64 * 1024;

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Error systemError(int err) {
  return Error(std::strerror(err), std::error_code(err, std::generic_category()));
}

// The file's bytes; errors give the reason alone.
Result<std::string> readOwnerOnly(const std::string& path) {
  // O_NONBLOCK: a FIFO in its place must not hold the start-up forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return systemError(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if ((st.st_mode & 077) != 0) return Error("open to group or others (want mode 600 or stricter)");
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError(errno);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxTokenFile) return Error("too large for a token");
  }
}

}  // namespace

Result<std::string> ReadTokenFile(const std::string& path) {
  const std::string where = "token file " + path;
  Result<std::string> data = readOwnerOnly(path);
  if (!data) return Error::Wrap(where, data.error());
  const std::string_view token = trim(*data);
  if (token.empty()) return Error(where + ": empty");
  for (char c : token) {
    if (c < 0x21 || c > 0x7e) return Error(where + ": the token holds a space or a non-ASCII byte");
  }
  return std::string(token);
}

bool Authorized(const http::Request& r, std::string_view token) {
  const std::string header = r.headers.Get("Authorization");
  const std::string_view v = header;
  const size_t sp = v.find(' ');
  if (sp == std::string_view::npos || !http::EqualFold(v.substr(0, sp), "Bearer")) return false;
  const std::string_view given = trim(v.substr(sp + 1));
  // Digests of equal length compared in constant time: neither the bytes nor
  // the length of the token show in how long a refusal takes.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0 && !token.empty();
}

void WriteUnauthorized(http::ResponseWriter& w) {
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("WWW-Authenticate", "Bearer");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(401);
  w.Write("{\"error\":\"unauthorized\"}\n");
}

}  // namespace quenlatch::api
