#include "rules/vectorscan.h"

#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "rules/translate.h"

#ifdef QUENLATCH_HAVE_VECTORSCAN
#include <hs.h>
#endif

namespace quenlatch::rules {

#ifdef QUENLATCH_HAVE_VECTORSCAN

struct VectorscanSet::Impl {
  hs_database_t* db = nullptr;
  size_t count = 0;
  std::vector<bool> every;  // per pattern: Spans reports every match
  mutable std::mutex mu;
  mutable std::vector<hs_scratch_t*> freeScratch;

  ~Impl() {
    for (hs_scratch_t* s : freeScratch) hs_free_scratch(s);
    hs_free_database(db);
  }

  hs_scratch_t* take() const {
    {
      std::lock_guard lock(mu);
      if (!freeScratch.empty()) {
        hs_scratch_t* s = freeScratch.back();
        freeScratch.pop_back();
        return s;
      }
    }
    hs_scratch_t* s = nullptr;
    if (hs_alloc_scratch(db, &s) != HS_SUCCESS) return nullptr;
    return s;
  }

  void give(hs_scratch_t* s) const {
    std::lock_guard lock(mu);
    freeScratch.push_back(s);
  }

  // Runs the database over content with a scratch space of its own.
  bool scan(std::string_view content, match_event_handler onEvent, void* ctx) const;
};

namespace {

std::unique_ptr<VectorscanSet::Impl> compile(const std::vector<std::string_view>& patterns,
                                             VectorscanSet::Report report) {
  auto impl = std::make_unique<VectorscanSet::Impl>();
  impl->count = patterns.size();
  impl->every.assign(patterns.size(), report == VectorscanSet::Report::kEvery);
  std::vector<std::string> translated;
  std::vector<unsigned> flags(patterns.size(), HS_FLAG_SINGLEMATCH);
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::optional<std::string> t = ToVectorscan(patterns[i]);
    if (!t) return nullptr;
    if (report == VectorscanSet::Report::kEvery) {
      Least least = LeastForm(*t);
      *t = std::move(least.pattern);
      // Reporting every window of a long run costs more than all the other
      // patterns together: such a pattern only says whether it occurs.
      impl->every[i] = !least.dense;
      if (impl->every[i]) flags[i] = HS_FLAG_SOM_LEFTMOST;
    }
    translated.push_back(std::move(*t));
  }
  std::vector<const char*> exprs;
  std::vector<unsigned> ids;
  for (size_t i = 0; i < translated.size(); ++i) {
    exprs.push_back(translated[i].c_str());
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_compile_error_t* err = nullptr;
  if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()),
                       HS_MODE_BLOCK, nullptr, &impl->db, &err) != HS_SUCCESS) {
    hs_free_compile_error(err);
    return nullptr;
  }
  // One scratch up front: a database that cannot get one is no use.
  hs_scratch_t* s = impl->take();
  if (s == nullptr) return nullptr;
  impl->give(s);
  return impl;
}

int onMatch(unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) {
  (*static_cast<std::vector<bool>*>(ctx))[id] = true;
  return 0;
}

struct SpanSink {
  std::vector<VectorscanSet::Span> spans;
  std::vector<size_t> last;  // per pattern, 1 + the index of its latest span; 0 for none
};

int onSpan(unsigned id, unsigned long long from, unsigned long long to, unsigned, void* ctx) {
  auto& sink = *static_cast<SpanSink*>(ctx);
  const auto begin = static_cast<uint32_t>(from);
  const auto end = static_cast<uint32_t>(to);
  if (size_t k = sink.last[id]; k > 0) {
    VectorscanSet::Span& prev = sink.spans[k - 1];
    if (begin >= prev.begin && begin < prev.end) {
      prev.end = end;  // ends come in ascending order
      return 0;
    }
  }
  sink.spans.push_back({id, begin, end});
  sink.last[id] = sink.spans.size();
  return 0;
}

}  // namespace

bool VectorscanSet::Available() { return true; }

bool VectorscanSet::EveryMatch(size_t pattern) const { return impl_->every[pattern]; }

std::shared_ptr<const VectorscanSet> VectorscanSet::For(const std::vector<std::string_view>& patterns,
                                                        Report report) {
  if (patterns.empty()) return nullptr;
  // Compiling takes milliseconds, and the proxy builds a matcher per scan:
  // keep one set per pattern list for the life of the process.
  static std::mutex mu;
  static std::map<std::pair<Report, std::vector<std::string>>, std::shared_ptr<const VectorscanSet>> cache;
  std::pair<Report, std::vector<std::string>> key(report, {patterns.begin(), patterns.end()});
  std::lock_guard lock(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::shared_ptr<const VectorscanSet> set;
  if (auto impl = compile(patterns, report)) set.reset(new VectorscanSet(std::move(impl)));
  cache.emplace(std::move(key), set);
  return set;
}

bool VectorscanSet::Impl::scan(std::string_view content, match_event_handler onEvent, void* ctx) const {
  if (content.size() > std::numeric_limits<uint32_t>::max()) return false;
  hs_scratch_t* scratch = take();
  if (scratch == nullptr) return false;
  const char* data = content.empty() ? "" : content.data();  // never a null pointer
  const hs_error_t rc = hs_scan(db, data, static_cast<unsigned>(content.size()), 0, scratch, onEvent, ctx);
  give(scratch);
  return rc == HS_SUCCESS;
}

std::optional<std::vector<bool>> VectorscanSet::Match(std::string_view content) const {
  std::vector<bool> hits(impl_->count, false);
  if (!impl_->scan(content, onMatch, &hits)) return std::nullopt;
  return hits;
}

std::optional<std::vector<VectorscanSet::Span>> VectorscanSet::Spans(std::string_view content) const {
  SpanSink sink;
  sink.last.assign(impl_->count, 0);
  if (!impl_->scan(content, onSpan, &sink)) return std::nullopt;
  return std::move(sink.spans);
}

#else  // built without Vectorscan

struct VectorscanSet::Impl {};

bool VectorscanSet::Available() { return false; }

bool VectorscanSet::EveryMatch(size_t) const { return false; }

std::shared_ptr<const VectorscanSet> VectorscanSet::For(const std::vector<std::string_view>&, Report) {
  return nullptr;
}

std::optional<std::vector<bool>> VectorscanSet::Match(std::string_view) const { return std::nullopt; }

std::optional<std::vector<VectorscanSet::Span>> VectorscanSet::Spans(std::string_view) const {
  return std::nullopt;
}

#endif

VectorscanSet::VectorscanSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VectorscanSet::~VectorscanSet() = default;

}  // namespace quenlatch::rules
