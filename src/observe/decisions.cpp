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
    std::lock_guard hold(mu_);
    Result<int> opened = openLocked();
    if (!opened) return opened.error();
    const int fd = *opened;
    // More than the cap in one batch: the oldest of it would go at once.
    const size_t first = lines.size() > cap_ ? lines.size() - cap_ : 0;
    std::string text;
    for (size_t i = first; i < lines.size(); ++i) text.append(lines[i]).push_back('\n');
    Status err = countLocked(fd);
    if (err.ok() && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      err = Error::FromErrno(errno, "write", path_);
    if (err.ok()) {
      known_.size += static_cast<off_t>(text.size());
      known_.lines += lines.size() - first;
      if (known_.lines > cap_ + cap_ / 10) err = compactLocked();
    }
    if (!err.ok()) known_ = {};
    ::close(fd);
    return err;
  }

  Result<size_t> Visit(size_t skip, const std::function<bool(std::string_view)>& visit) override {
    std::lock_guard hold(readMu_);
    if (Status err = refresh(); !err.ok()) {
      if (err.error().Is(std::errc::no_such_file_or_directory)) return size_t{0};
      return err.error();
    }
    const Lines& l = lines_;
    const size_t total = std::min(l.starts.size(), cap_);
    size_t end = l.text.size();  // one past the newline ending the next line to hand
    for (size_t i = 0; i < total; ++i) {
      const size_t start = l.starts[l.starts.size() - 1 - i];
      const std::string_view line = std::string_view(l.text).substr(start, end - 1 - start);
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

  // How many lines the locked file holds before this append. Counted from
  // the file only when it is not the one this process last wrote and left
  // at the size it knows: another process appended, or replaced it.
  Status countLocked(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::FromErrno(errno, "stat", path_);
    if (known_.valid && known_.dev == st.st_dev && known_.ino == st.st_ino && known_.size == st.st_size) return {};
    Result<std::string> text = fs::ReadFile(path_);
    if (!text) return text.error();
    known_ = {.valid = true, .dev = st.st_dev, .ino = st.st_ino, .size = static_cast<off_t>(text->size()),
              .lines = countLines(*text)};
    return {};
  }

  // Rewrites the file with its newest cap lines once it holds a tenth
  // more, so that appending stays cheap and the file stays bounded.
  Status compactLocked() {
    Result<std::string> text = fs::ReadFile(path_);
    if (!text) return text.error();
    const size_t count = countLines(*text);
    if (count <= cap_ + cap_ / 10) return {};
    size_t from = 0;
    for (size_t drop = count - cap_; drop > 0; --drop) from = text->find('\n', from) + 1;
    const std::string_view kept = std::string_view(*text).substr(from);
    if (Status err = fs::ReplaceFile(path_, kept, 0600); !err.ok()) return err;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path_);
    known_ = {.valid = true, .dev = st.st_dev, .ino = st.st_ino, .size = static_cast<off_t>(kept.size()), .lines = cap_};
    return {};
  }

  static size_t countLines(std::string_view text) {
    size_t n = 0;
    for (const char* p = text.data(), *end = text.data() + text.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); ++p)
      ++n;
    return n;
  }

  // The file as this process last left it, so that an append need not read
  // it to know when to compact.
  struct Known {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    size_t lines = 0;
  };

  // Brings the lines held up to the file: only what was appended since the
  // last read is read, unless the file was replaced (compacted, or by
  // another process) or no longer ends where the lines held do.
  Status refresh() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno(errno, "open", path_);
    Status err = readNew(fd);
    ::close(fd);
    if (!err.ok()) lines_ = {};
    return err;
  }

  Status readNew(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::FromErrno(errno, "stat", path_);
    Lines& l = lines_;
    if (!l.valid || l.dev != st.st_dev || l.ino != st.st_ino || st.st_size < l.end || !endsAsHeld(fd)) {
      l = {};
      l.valid = true;
      l.dev = st.st_dev;
      l.ino = st.st_ino;
    }
    if (st.st_size == l.end) return {};
    std::string fresh(static_cast<size_t>(st.st_size - l.end), '\0');
    size_t got = 0;
    while (got < fresh.size()) {
      const ssize_t n = ::pread(fd, fresh.data() + got, fresh.size() - got, l.end + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno(errno, "read", path_);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // Whole lines only: one without its newline is still being written.
    const size_t whole = std::string_view(fresh.data(), got).rfind('\n') + 1;
    for (size_t at = 0; at < whole;) {
      l.starts.push_back(l.text.size() + at);
      at = fresh.find('\n', at) + 1;
    }
    l.text.append(fresh, 0, whole);
    l.end += static_cast<off_t>(whole);
    // Beyond the cap and a tenth, the oldest held go: the file may grow past
    // it when nobody compacts it.
    if (l.starts.size() > cap_ + cap_ / 10) {
      const size_t drop = l.starts.size() - cap_, cut = l.starts[drop];
      l.text.erase(0, cut);
      l.starts.erase(l.starts.begin(), l.starts.begin() + static_cast<ptrdiff_t>(drop));
      for (size_t& s : l.starts) s -= cut;
    }
    return {};
  }

  // Whether the file still holds the newest line held where it was read:
  // a file replaced by one of the same identity (an inode used again) does
  // not.
  bool endsAsHeld(int fd) const {
    const Lines& l = lines_;
    if (l.starts.empty()) return l.end == 0;
    const std::string_view last = std::string_view(l.text).substr(l.starts.back());
    std::string now(last.size(), '\0');
    const off_t at = l.end - static_cast<off_t>(last.size());
    return ::pread(fd, now.data(), now.size(), at) == static_cast<ssize_t>(now.size()) && now == last;
  }

  // The file's newest lines as last read, oldest first.
  struct Lines {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t end = 0;              // how far into the file they were read
    std::string text;           // whole lines, each with its newline
    std::vector<size_t> starts;  // where each begins in text
  };

  const std::string path_;
  const size_t cap_;
  std::mutex readMu_;  // the lines held, and the views handed out of them
  Lines lines_;
  std::mutex mu_;  // appends of this process, one at a time
  Known known_;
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
  std::lock_guard lock(mu_);
  // A store that cannot keep up loses the oldest, never the memory.
  if (queued_.size() >= kRecentDecisions) queued_.pop_front();
  queued_.push_back(std::move(d));
}

void Recorder::Flush() {
  std::lock_guard order(flushMu_);
  std::deque<Decision> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queued_);
  }
  if (batch.empty()) return;
  std::vector<std::string> lines;
  lines.reserve(batch.size());
  for (Decision& d : batch) {
    d.proxy = proxy_;
    lines.push_back(EncodeDecision(d));
  }
  // A store that is down has logged its outage; these are lost with it.
  (void)store_->Append(lines);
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
