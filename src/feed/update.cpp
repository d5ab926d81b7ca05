#include "feed/update.h"

#include "feed/zip.h"
#include "http/client.h"

namespace quenlatch::feed {

Result<Built> BuildIndex(std::string_view archive) {
  Built b;
  Status err = ForEachEntry(archive, [&](std::string_view name, std::string_view content) -> Status {
    if (!name.ends_with(".json")) return std::nullopt;
    Result<std::optional<Advisory>> a = ParseAdvisory(content);
    if (!a) {
      ++b.skipped;
    } else if (*a) {
      b.index.Add(**a);
    }
    return std::nullopt;
  });
  if (err) return *err;
  return b;
}

Result<std::string> Download(const std::string& url, std::chrono::milliseconds timeout) {
  http::ClientRequest req;
  req.url = url;
  req.timeout = timeout;
  req.followRedirects = true;
  int status = 0;
  std::string body;
  bool tooLong = false;
  http::ClientOutcome out = http::Do(
      req,
      [&](const http::ClientResponse& head) {
        status = head.status;
        return status == 200;
      },
      [&](std::string_view chunk) {
        if (body.size() + chunk.size() > static_cast<size_t>(kMaxArchiveBytes)) {
          tooLong = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (tooLong)
    return Error("download " + url + ": larger than " + std::to_string(kMaxArchiveBytes) + " bytes");
  if (out.headReceived && status != 200)
    return Error("download " + url + ": status " + std::to_string(status));
  if (out.error) return Error::Wrap("download " + url, *out.error);
  return body;
}

}  // namespace quenlatch::feed
