/*
 * Fetches OSV's zip archive to a file and builds an Index from it. BuildIndex feeds every archive
 * entry through ForEachEntry and ParseAdvisory. Download streams an HTTP body into a file through
 * the head and chunk callbacks of http::Do, which record the status, the size and any write
 * failure for the checks made after the transfer.
 */
#include "feed/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "feed/zip.h"
#include "http/client.h"

namespace quenlatch::feed {

Result<Built> BuildIndex(const std::string& archivePath) {
  Built b;
  Status err = ForEachEntry(archivePath, [&](std::string_view name, std::string_view content) -> Status {
    // The callback always returns Ok, so only a zip failure stops the build; a record that fails
    // to decode is just counted as skipped.
    if (!name.ends_with(".json")) return Status::Ok();
    Result<std::optional<Advisory>> a = ParseAdvisory(content);
    if (!a) {
      ++b.skipped;
    } else if (*a) {
      b.index.Add(**a);
    }
    return Status::Ok();
  });
  if (!err.ok()) return Error::Wrap("read " + archivePath, err.error());
  return b;
}

Status Download(const std::string& url, const std::string& path, std::chrono::milliseconds timeout) {
  // O_TRUNC empties a file that already exists at path; 0600 makes a new file readable and
  // writable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  http::ClientRequest req;
  req.url = url;
  req.timeout = timeout;
  req.followRedirects = true;
  int status = 0;
  int64_t written = 0;
  bool tooLong = false;
  Status writeErr;
  http::ClientOutcome out = http::Do(
      req,
      [&](const http::ClientResponse& head) {
        status = head.status;
        return status == 200;
      },
      [&](std::string_view chunk) {
        // Bytes are counted before writing, so the chunk that would pass the limit is never
        // written.
        written += static_cast<int64_t>(chunk.size());
        if (written > kMaxArchiveBytes) {
          tooLong = true;
          return false;
        }
        if (!io::WriteAll(fd, chunk)) {
          writeErr = Error::FromErrno(errno, "write", path);
          return false;
        }
        return true;
      });
  if (::close(fd) != 0 && writeErr.ok()) writeErr = Error::FromErrno(errno, "close", path);
  // Failures are reported in a fixed order: write or close, then the size limit, then a non-200
  // status, then the transfer's own error. A non-200 reply is therefore named by its status even
  // when out.error is also set.
  if (!writeErr.ok()) return writeErr;
  if (tooLong)
    return Error("download " + url + ": larger than " + std::to_string(kMaxArchiveBytes) + " bytes");
  if (out.headReceived && status != 200)
    return Error("download " + url + ": status " + std::to_string(status));
  if (!out.error.ok()) return Error::Wrap("download " + url, out.error.error());
  return Status::Ok();
}

}  // namespace quenlatch::feed
