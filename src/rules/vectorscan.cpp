#include "rules/vectorscan.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "rules/byte_run.h"
#include "rules/translate.h"

#ifdef QUENLATCH_HAVE_VECTORSCAN
#include <hs.h>
#endif

namespace quenlatch::rules {

#ifdef QUENLATCH_HAVE_VECTORSCAN

namespace {

// The runs of one byte class at least count bytes long, for a pattern that
// is that class repeated count times or more. Reporting each window of a
// long run costs Vectorscan more than all other patterns together, so the
// pattern is left out of the shared pass and its runs are read off the
// text, 64 bytes classified at a time: the class looks at no context, so
// that finds what Vectorscan would.
struct RunFinder {
  size_t pattern;
  ByteRun run;
  std::array<bool, 256> in;  // the class
};

// A pattern whose least form is one byte class repeated count times: it
// occurs exactly when a run of the class at least count bytes long does.
// In Vectorscan's block scan such a class costs as much as all the other
// patterns together; looking for the run in a pass of its own after that
// scan, while the text is in cache, costs a fraction of it.
struct RunCheck {
  size_t pattern;
  ByteRun run;
};

// A pattern searched in its bounded form with a gate (see BoundRun): when
// the gate fires and the bounded form did not, the whole pattern decides.
struct Gated {
  size_t pattern;
  hs_database_t* whole;
};

// Runs longer than this in a gated pattern are rare in real code.
constexpr size_t kBound = 8;

struct SpanSink {
  std::vector<VectorscanSet::Span> spans;
  std::vector<size_t> last;  // per pattern, 1 + the index of its latest span; 0 for none
  std::vector<bool> gates;   // which gates fired
};

}  // namespace

struct VectorscanSet::Impl {
  hs_database_t* db = nullptr;
  std::string key;  // what db was compiled from
  size_t count = 0;
  std::vector<bool> every;  // per pattern: Spans reports every match
  std::vector<RunFinder> runs;
  std::vector<RunCheck> runChecks;  // a kFirst set's patterns left out of db
  std::vector<Gated> gated;         // a kFirst set's gates have ids count + their index
  mutable std::mutex mu;
  mutable std::vector<hs_scratch_t*> freeScratch;

  ~Impl() {
    for (hs_scratch_t* s : freeScratch) hs_free_scratch(s);
    hs_free_database(db);
    for (Gated& g : gated) hs_free_database(g.whole);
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
    for (const Gated& g : gated) {  // one scratch serves every database
      if (hs_alloc_scratch(g.whole, &s) != HS_SUCCESS) {
        hs_free_scratch(s);
        return nullptr;
      }
    }
    return s;
  }

  void give(hs_scratch_t* s) const {
    std::lock_guard lock(mu);
    freeScratch.push_back(s);
  }

  // Runs the database over content with a scratch space of its own, and
  // with spans, adds the runs of the patterns that have a RunFinder.
  // With gatedHits (those of onEvent), gated patterns are decided too.
  bool scan(std::string_view content, match_event_handler onEvent, void* ctx, SpanSink* spans = nullptr,
            std::vector<bool>* gatedHits = nullptr) const;
  bool decideGated(std::string_view content, hs_scratch_t* scratch, std::vector<bool>& hits) const;
  bool spanGated(std::string_view content, SpanSink& sink) const;
  void addRuns(std::string_view content, SpanSink& sink) const;
};

namespace {

// Stops a scan at its first match.
int onFirst(unsigned, unsigned long long, unsigned long long, unsigned, void*) { return 1; }

// The databases compiled ahead of time, by key.
std::map<std::string, std::string_view, std::less<>>& prebuilt() {
  static std::map<std::string, std::string_view, std::less<>> dbs;
  return dbs;
}
std::mutex prebuiltMu;

std::string databaseKey(const std::vector<const char*>& exprs, const std::vector<unsigned>& flags,
                        const std::vector<unsigned>& ids) {
  std::string key;
  for (size_t i = 0; i < exprs.size(); ++i) {
    key.append(std::to_string(ids[i])).append(" ").append(std::to_string(flags[i])).append(" ");
    key.append(exprs[i]).append("\n");
  }
  return key;
}

// The database compiled ahead for key, if there is one that loads here.
hs_database_t* loadPrebuilt(const std::string& key) {
  std::lock_guard lock(prebuiltMu);
  auto it = prebuilt().find(key);
  if (it == prebuilt().end()) return nullptr;
  hs_database_t* db = nullptr;
  if (hs_deserialize_database(it->second.data(), it->second.size(), &db) != HS_SUCCESS) return nullptr;
  return db;
}

hs_database_t* compileOne(const std::string& expr, unsigned flags) {
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile(expr.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
    hs_free_compile_error(err);
    return nullptr;
  }
  return db;
}

// The bytes of atom, a single-byte class: where it matches in a text of
// every byte once. Nothing when Vectorscan cannot take it.
std::optional<std::array<bool, 256>> classBytes(const std::string& atom) {
  hs_database_t* one = compileOne(atom, 0);
  if (one == nullptr) return std::nullopt;
  std::array<char, 256> bytes;
  for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>(b);
  std::array<bool, 256> in{};
  hs_scratch_t* s = nullptr;
  const auto mark = [](unsigned, unsigned long long, unsigned long long to, unsigned, void* ctx) {
    (*static_cast<std::array<bool, 256>*>(ctx))[to - 1] = true;
    return 0;
  };
  const bool ok = hs_alloc_scratch(one, &s) == HS_SUCCESS &&
                  hs_scan(one, bytes.data(), bytes.size(), 0, s, mark, &in) == HS_SUCCESS;
  hs_free_scratch(s);
  hs_free_database(one);
  if (!ok) return std::nullopt;
  return in;
}

// A finder for the runs of atom, a single-byte class; nothing when
// Vectorscan cannot take it.
std::optional<RunFinder> runFinder(size_t pattern, const std::string& atom, size_t count) {
  std::optional<std::array<bool, 256>> in = classBytes(atom);
  if (!in) return std::nullopt;
  return RunFinder{pattern, ByteRun(*in, count), *in};
}

std::unique_ptr<VectorscanSet::Impl> compile(const std::vector<std::string_view>& patterns,
                                             VectorscanSet::Report report) {
  auto impl = std::make_unique<VectorscanSet::Impl>();
  impl->count = patterns.size();
  impl->every.assign(patterns.size(), report == VectorscanSet::Report::kEvery);
  std::vector<std::string> translated;
  std::vector<unsigned> flags(patterns.size(), HS_FLAG_SINGLEMATCH);
  std::vector<bool> inDb(patterns.size(), true);
  std::vector<std::string> gates;
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::optional<std::string> t = ToVectorscan(patterns[i]);
    if (!t) return nullptr;
    if (report == VectorscanSet::Report::kFirst) {
      // Whether a pattern occurs is whether its least form does.
      Least least = LeastForm(*t);
      if (least.runCount > 0) {
        if (std::optional<std::array<bool, 256>> in = classBytes(least.runAtom)) {
          impl->runChecks.push_back({i, ByteRun(*in, least.runCount)});
          inDb[i] = false;
        }
      } else if (std::optional<BoundedRun> b = BoundRun(*t, kBound)) {
        if (hs_database_t* whole = compileOne(*t, HS_FLAG_SINGLEMATCH)) {
          impl->gated.push_back({i, whole});
          gates.push_back(std::move(b->gate));
          *t = std::move(b->bounded);
        }
      }
    } else {
      Least least = LeastForm(*t);
      *t = std::move(least.pattern);
      // A pattern with a counted run at its end would report every window
      // of a long run: in the shared pass it only says whether it occurs.
      // One that is nothing but such a run is left out of the pass, and a
      // RunFinder reads its runs off the text afterwards.
      impl->every[i] = !least.dense;
      if (impl->every[i]) flags[i] = HS_FLAG_SOM_LEFTMOST;
      // The bounded form starts its matches where the pattern does; when
      // the gate fires, the whole pattern gives the spans instead.
      if (impl->every[i]) {
        if (std::optional<BoundedRun> b = BoundRun(*t, kBound)) {
          if (hs_database_t* whole = compileOne(*t, HS_FLAG_SOM_LEFTMOST)) {
            impl->gated.push_back({i, whole});
            gates.push_back(std::move(b->gate));
            *t = std::move(b->bounded);
          }
        }
      }
      if (least.runCount > 0) {
        if (std::optional<RunFinder> r = runFinder(i, least.runAtom, least.runCount)) {
          impl->runs.push_back(*r);
          impl->every[i] = true;
          inDb[i] = false;
        }
      }
    }
    translated.push_back(std::move(*t));
  }
  std::vector<const char*> exprs;
  std::vector<unsigned> ids;
  std::vector<unsigned> dbFlags;
  for (size_t i = 0; i < translated.size(); ++i) {
    if (!inDb[i]) continue;
    exprs.push_back(translated[i].c_str());
    ids.push_back(static_cast<unsigned>(i));
    dbFlags.push_back(flags[i]);
  }
  for (size_t g = 0; g < gates.size(); ++g) {
    exprs.push_back(gates[g].c_str());
    ids.push_back(static_cast<unsigned>(patterns.size() + g));
    dbFlags.push_back(HS_FLAG_SINGLEMATCH);
  }
  if (exprs.empty()) return nullptr;  // RE2 takes a set of runs alone
  impl->key = databaseKey(exprs, dbFlags, ids);
  impl->db = loadPrebuilt(impl->key);
  hs_compile_error_t* err = nullptr;
  if (impl->db == nullptr &&
      hs_compile_multi(exprs.data(), dbFlags.data(), ids.data(), static_cast<unsigned>(exprs.size()),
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

int onSpan(unsigned id, unsigned long long from, unsigned long long to, unsigned, void* ctx) {
  auto& sink = *static_cast<SpanSink*>(ctx);
  if (id >= sink.last.size()) {
    sink.gates[id - sink.last.size()] = true;
    return 0;
  }
  const auto begin = static_cast<uint32_t>(from);
  const auto end = static_cast<uint32_t>(to);
  if (size_t k = sink.last[id]; k > 0) {
    VectorscanSet::Span& prev = sink.spans[k - 1];
    if (begin >= prev.begin && begin < prev.end) {
      prev.end = std::max(prev.end, end);
      return 0;
    }
  }
  sink.spans.push_back({id, begin, end});
  sink.last[id] = sink.spans.size();
  return 0;
}

}  // namespace

bool VectorscanSet::Available() { return true; }

std::optional<VectorscanSet::Serialized> VectorscanSet::Serialize() const {
  char* bytes = nullptr;
  size_t size = 0;
  if (hs_serialize_database(impl_->db, &bytes, &size) != HS_SUCCESS) return std::nullopt;
  Serialized out{impl_->key, std::string(bytes, size)};
  std::free(bytes);
  return out;
}

void VectorscanSet::AddPrebuilt(std::string_view key, std::string_view bytes) {
  std::lock_guard lock(prebuiltMu);
  prebuilt().insert_or_assign(std::string(key), bytes);
}

bool VectorscanSet::EveryMatch(size_t pattern) const { return impl_->every[pattern]; }

const std::array<bool, 256>* VectorscanSet::RunClass(size_t pattern) const {
  for (const RunFinder& r : impl_->runs) {
    if (r.pattern == pattern) return &r.in;
  }
  return nullptr;
}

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

bool VectorscanSet::Impl::scan(std::string_view content, match_event_handler onEvent, void* ctx,
                               SpanSink* spans, std::vector<bool>* gatedHits) const {
  if (content.size() > std::numeric_limits<uint32_t>::max()) return false;
  hs_scratch_t* scratch = take();
  if (scratch == nullptr) return false;
  const char* data = content.empty() ? "" : content.data();  // never a null pointer
  bool ok = hs_scan(db, data, static_cast<unsigned>(content.size()), 0, scratch, onEvent, ctx) == HS_SUCCESS;
  if (ok && gatedHits != nullptr) ok = decideGated(content, scratch, *gatedHits);
  give(scratch);
  if (ok && spans != nullptr) addRuns(content, *spans);
  return ok;
}

// The spans of each pattern whose gate fired, from the whole pattern in
// place of its bounded form.
bool VectorscanSet::Impl::spanGated(std::string_view content, SpanSink& sink) const {
  if (std::find(sink.gates.begin(), sink.gates.end(), true) == sink.gates.end()) return true;
  hs_scratch_t* scratch = take();
  if (scratch == nullptr) return false;
  bool ok = true;
  for (size_t g = 0; g < gated.size() && ok; ++g) {
    if (!sink.gates[g]) continue;
    const auto p = static_cast<uint32_t>(gated[g].pattern);
    std::erase_if(sink.spans, [&](const VectorscanSet::Span& s) { return s.pattern == p; });
    SpanSink whole;
    whole.last.assign(1, 0);
    const char* data = content.empty() ? "" : content.data();
    ok = hs_scan(gated[g].whole, data, static_cast<unsigned>(content.size()), 0, scratch, onSpan, &whole) ==
         HS_SUCCESS;
    for (VectorscanSet::Span s : whole.spans) {
      s.pattern = p;
      sink.spans.push_back(s);
    }
  }
  give(scratch);
  return ok;
}

bool VectorscanSet::Impl::decideGated(std::string_view content, hs_scratch_t* scratch,
                                      std::vector<bool>& hits) const {
  for (size_t g = 0; g < gated.size(); ++g) {
    const size_t p = gated[g].pattern;
    if (hits[p] || !hits[count + g]) continue;
    const char* data = content.empty() ? "" : content.data();
    const hs_error_t rc =
        hs_scan(gated[g].whole, data, static_cast<unsigned>(content.size()), 0, scratch, onFirst, nullptr);
    if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) return false;
    hits[p] = rc == HS_SCAN_TERMINATED;
  }
  hits.resize(count);
  return true;
}

void VectorscanSet::Impl::addRuns(std::string_view content, SpanSink& sink) const {
  thread_local std::vector<ByteRun::Run> found;
  for (const RunFinder& r : runs) {
    found.clear();
    r.run.Runs(content, found);
    for (const ByteRun::Run& run : found) {
      sink.spans.push_back({static_cast<uint32_t>(r.pattern), static_cast<uint32_t>(run.begin),
                            static_cast<uint32_t>(run.end)});
    }
  }
}

std::optional<std::vector<bool>> VectorscanSet::Match(std::string_view content) const {
  std::vector<bool> hits(impl_->count + impl_->gated.size(), false);
  if (!impl_->scan(content, onMatch, &hits, nullptr, &hits)) return std::nullopt;
  for (const RunCheck& r : impl_->runChecks) hits[r.pattern] = r.run.In(content);
  return hits;
}

std::optional<std::vector<VectorscanSet::Span>> VectorscanSet::Spans(std::string_view content) const {
  std::vector<Span> out;
  if (!Spans(content, out)) return std::nullopt;
  return out;
}

bool VectorscanSet::Spans(std::string_view content, std::vector<Span>& out) const {
  // A thread's sink keeps its memory from text to text.
  thread_local SpanSink sink;
  sink.spans.swap(out);
  sink.spans.clear();
  sink.last.assign(impl_->count, 0);
  sink.gates.assign(impl_->gated.size(), false);
  const bool ok = impl_->scan(content, onSpan, &sink, &sink) && impl_->spanGated(content, sink);
  sink.spans.swap(out);
  return ok;
}

#else  // built without Vectorscan

struct VectorscanSet::Impl {};

bool VectorscanSet::Available() { return false; }

std::optional<VectorscanSet::Serialized> VectorscanSet::Serialize() const { return std::nullopt; }

void VectorscanSet::AddPrebuilt(std::string_view, std::string_view) {}

bool VectorscanSet::EveryMatch(size_t) const { return false; }

const std::array<bool, 256>* VectorscanSet::RunClass(size_t) const { return nullptr; }

std::shared_ptr<const VectorscanSet> VectorscanSet::For(const std::vector<std::string_view>&, Report) {
  return nullptr;
}

std::optional<std::vector<bool>> VectorscanSet::Match(std::string_view) const { return std::nullopt; }

std::optional<std::vector<VectorscanSet::Span>> VectorscanSet::Spans(std::string_view) const {
  return std::nullopt;
}

bool VectorscanSet::Spans(std::string_view, std::vector<Span>&) const { return false; }

#endif

VectorscanSet::VectorscanSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VectorscanSet::~VectorscanSet() = default;

}  // namespace quenlatch::rules
