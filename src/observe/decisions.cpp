#include "observe/decisions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdlib>

#include "base/fs.h"
#include "json/writer.h"
#include "state/state.h"
#include "store/redis_pool.h"
#include "store/store.h"

namespace quenlatch::observe {
namespace {

constexpr const char* kRedisKey = "quenlatch:decisions";

class RedisDecisions : public DecisionStore {
 public:
  RedisDecisions(store::RedisAddress addr, std::chrono::milliseconds timeout, size_t cap)
      : pool_(std::move(addr), timeout), cap_(cap) {}

  Status Append(const std::vector<std::string>& lines) override {
    if (lines.empty()) return {};
    store::RedisCommand push{"LPUSH", kRedisKey};
    push.insert(push.end(), lines.begin(), lines.end());
    Result<std::vector<store::RedisReply>> replies =
        pool_.Run({push, {"LTRIM", kRedisKey, "0", std::to_string(cap_ - 1)}});
    if (!replies) return replies.error();
    for (const auto& r : *replies)
      if (r.kind == store::RedisReply::Kind::kError) return Error("recent decisions: " + r.text);
    return {};
  }

  Result<size_t> Visit(size_t skip, const std::function<bool(std::string_view)>& visit) override {
    // Read in growing chunks: a page of the dashboard wants a few hundred,
    // a filter that matches little wants them all.
    size_t chunk = 256, total = 0;
    for (size_t at = skip;; at += chunk, chunk = std::min<size_t>(chunk * 4, 4096)) {
      if (at >= cap_) return total;
      const size_t last = std::min(at + chunk, cap_) - 1;
      std::vector<store::RedisCommand> cmds;
      if (at == skip) cmds.push_back({"LLEN", kRedisKey});
      cmds.push_back({"LRANGE", kRedisKey, std::to_string(at), std::to_string(last)});
      Result<std::vector<store::RedisReply>> replies = pool_.Run(cmds);
      if (!replies) return replies.error();
      for (const auto& r : *replies)
        if (r.kind == store::RedisReply::Kind::kError) return Error("recent decisions: " + r.text);
      if (at == skip) total = std::min(static_cast<size_t>(std::max<int64_t>(0, replies->front().integer)), cap_);
      const std::vector<std::string>& lines = replies->back().elements;
      for (const std::string& l : lines)
        if (!visit(l)) return total;
      if (lines.size() < last - at + 1) return total;
    }
  }

 private:
  store::RedisPool pool_;
  const size_t cap_;
};

class FileList : public DecisionStore {
 public:
  FileList(std::string path, size_t cap) : path_(std::move(path)), cap_(cap) {}

  Status Append(const std::vector<std::string>& lines) override {
    if (lines.empty()) return {};
    if (Status err = fs::MkdirAll(std::filesystem::path(path_).parent_path().string()); !err.ok()) return err;
    Result<int> opened = openLocked();
    if (!opened) return opened.error();
    const int fd = *opened;
    std::string text;
    for (const auto& l : lines) text.append(l).push_back('\n');
    Status err;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      err = Error::FromErrno(errno, "write", path_);
    if (err.ok()) err = compactLocked();
    ::close(fd);
    return err;
  }

  Result<size_t> Visit(size_t skip, const std::function<bool(std::string_view)>& visit) override {
    // The file is at most the cap and a tenth of lines: read whole, it
    // also gives the count without a second pass over the disk.
    Result<std::string> read = fs::ReadFile(path_);
    if (!read) {
      if (read.error().Is(std::errc::no_such_file_or_directory)) return size_t{0};
      return read.error();
    }
    // Whole lines only: one without its newline is still being written.
    const std::string_view text = std::string_view(*read).substr(0, read->rfind('\n') + 1);
    size_t lines = 0;
    for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
         ++p)
      ++lines;
    const size_t total = std::min(lines, cap_);
    size_t end = text.size();  // one past the newline ending the next line to hand
    for (size_t i = 0; i < total && end > 0; ++i) {
      const size_t nl = end >= 2 ? text.rfind('\n', end - 2) : std::string_view::npos;
      const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      const std::string_view line = text.substr(start, end - 1 - start);
      end = start;
      if (i < skip || line.empty()) continue;
      if (!visit(line)) break;
    }
    return total;
  }

 private:
  // The file opened for appending and locked. Another process may have
  // replaced it while this one waited for the lock: then the new one.
  Result<int> openLocked() {
    for (;;) {
      const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return Error::FromErrno(errno, "open", path_);
      ::flock(fd, LOCK_EX);
      struct stat held {}, named {};
      if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev)
        return fd;
      ::close(fd);
    }
  }

  // Rewrites the file with its newest cap lines once it holds a tenth
  // more, so that appending stays cheap and the file stays bounded.
  Status compactLocked() {
    Result<std::string> text = fs::ReadFile(path_);
    if (!text) return text.error();
    size_t count = 0;
    for (char c : *text) count += c == '\n';
    if (count <= cap_ + cap_ / 10) return {};
    size_t from = 0;
    for (size_t drop = count - cap_; drop > 0; --drop) from = text->find('\n', from) + 1;
    return fs::ReplaceFile(path_, std::string_view(*text).substr(from), 0600);
  }

  const std::string path_;
  const size_t cap_;
};

}  // namespace

void WriteDecision(json::Writer& out, const Decision& d) {
  out.BeginObject();
  out.Key("time");
  out.Int(d.time);
  out.Key("package");
  out.String(d.package);
  out.Key("version");
  out.String(d.version);
  out.Key("verdict");
  out.String(d.verdict);
  out.Key("score");
  out.Int(d.score);
  out.Key("source");
  out.String(d.source);
  out.Key("reason");
  out.String(d.reason);
  out.Key("report_id");
  out.String(d.reportID);
  out.Key("proxy");
  out.String(d.proxy);
  out.EndObject();
}

std::string EncodeDecision(const Decision& d) {
  json::Writer out;
  WriteDecision(out, d);
  return out.take();
}

Result<Decision> DecodeDecision(std::string_view line) {
  Result<json::Value> doc = json::Parse(line);
  if (!doc) return doc.error();
  if (doc->kind != json::Value::Kind::kObject) return Error("decision: not an object");
  Decision d;
  for (const auto& m : doc->members) {
    const json::Value& v = m.value;
    const bool num = v.kind == json::Value::Kind::kNumber;
    if (m.key == "time" && num) d.time = std::strtoll(v.text.c_str(), nullptr, 10);
    if (m.key == "score" && num) d.score = std::strtoll(v.text.c_str(), nullptr, 10);
    if (v.kind != json::Value::Kind::kString) continue;
    if (m.key == "package") d.package = v.text;
    if (m.key == "version") d.version = v.text;
    if (m.key == "verdict") d.verdict = v.text;
    if (m.key == "source") d.source = v.text;
    if (m.key == "reason") d.reason = v.text;
    if (m.key == "report_id") d.reportID = v.text;
    if (m.key == "proxy") d.proxy = v.text;
  }
  return d;
}

Result<std::vector<std::string>> DecisionStore::Load(size_t limit) {
  std::vector<std::string> out;
  if (limit == 0) return out;
  Result<size_t> total = Visit(0, [&](std::string_view line) {
    out.emplace_back(line);
    return out.size() < limit;
  });
  if (!total) return total.error();
  return out;
}

std::unique_ptr<DecisionStore> FileDecisions(std::string path, size_t cap) {
  return std::make_unique<FileList>(std::move(path), cap);
}

Result<std::unique_ptr<DecisionStore>> OpenDecisions(const std::string& storeURL) {
  if (store::IsFileURL(storeURL)) return FileDecisions(state::Dir() + "/decisions.jsonl");
  const char* password = std::getenv("QUENLATCH_REDIS_PASSWORD");
  Result<store::RedisAddress> addr = store::ParseRedisURL(storeURL, password != nullptr ? password : "");
  if (!addr) return addr.error();
  const auto timeout = addr->timeout.count() > 0 ? addr->timeout : std::chrono::milliseconds(250);
  return std::unique_ptr<DecisionStore>(std::make_unique<RedisDecisions>(std::move(*addr), timeout, kRecentDecisions));
}

Recorder::Recorder(std::shared_ptr<DecisionStore> store, std::string proxyName)
    : store_(std::move(store)), proxy_(std::move(proxyName)) {
  thread_ = std::thread([this] { run(); });
}

Recorder::~Recorder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  Flush();
}

void Recorder::Record(Decision d) {
  if (d.time == 0) {
    d.time = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  }
  d.proxy = proxy_;
  std::string line = EncodeDecision(d);
  std::lock_guard lock(mu_);
  // A store that cannot keep up loses the oldest, never the memory.
  if (queued_.size() >= kRecentDecisions) queued_.erase(queued_.begin());
  queued_.push_back(std::move(line));
}

void Recorder::Flush() {
  std::lock_guard order(flushMu_);
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queued_);
  }
  // A store that is down has logged its outage; these are lost with it.
  if (!batch.empty()) (void)store_->Append(batch);
}

void Recorder::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    Flush();
    lock.lock();
  }
}

std::string ProxyName(int64_t port) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace quenlatch::observe
