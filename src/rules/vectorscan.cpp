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
};

namespace {

std::unique_ptr<VectorscanSet::Impl> compile(const std::vector<std::string_view>& patterns) {
  std::vector<std::string> translated;
  for (std::string_view p : patterns) {
    std::optional<std::string> t = ToVectorscan(p);
    if (!t) return nullptr;
    translated.push_back(std::move(*t));
  }
  std::vector<const char*> exprs;
  std::vector<unsigned> flags(patterns.size(), HS_FLAG_SINGLEMATCH);
  std::vector<unsigned> ids;
  for (size_t i = 0; i < translated.size(); ++i) {
    exprs.push_back(translated[i].c_str());
    ids.push_back(static_cast<unsigned>(i));
  }
  auto impl = std::make_unique<VectorscanSet::Impl>();
  impl->count = patterns.size();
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

}  // namespace

bool VectorscanSet::Available() { return true; }

std::shared_ptr<const VectorscanSet> VectorscanSet::For(const std::vector<std::string_view>& patterns) {
  if (patterns.empty()) return nullptr;
  // Compiling takes milliseconds, and the proxy builds a matcher per scan:
  // keep one set per pattern list for the life of the process.
  static std::mutex mu;
  static std::map<std::vector<std::string>, std::shared_ptr<const VectorscanSet>> cache;
  std::vector<std::string> key(patterns.begin(), patterns.end());
  std::lock_guard lock(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::shared_ptr<const VectorscanSet> set;
  if (auto impl = compile(patterns)) set.reset(new VectorscanSet(std::move(impl)));
  cache.emplace(std::move(key), set);
  return set;
}

std::optional<std::vector<bool>> VectorscanSet::Match(std::string_view content) const {
  if (content.size() > std::numeric_limits<unsigned>::max()) return std::nullopt;
  hs_scratch_t* scratch = impl_->take();
  if (scratch == nullptr) return std::nullopt;
  std::vector<bool> hits(impl_->count, false);
  const char* data = content.empty() ? "" : content.data();  // never a null pointer
  const hs_error_t rc =
      hs_scan(impl_->db, data, static_cast<unsigned>(content.size()), 0, scratch, onMatch, &hits);
  impl_->give(scratch);
  if (rc != HS_SUCCESS) return std::nullopt;
  return hits;
}

#else  // built without Vectorscan

struct VectorscanSet::Impl {};

bool VectorscanSet::Available() { return false; }

std::shared_ptr<const VectorscanSet> VectorscanSet::For(const std::vector<std::string_view>&) {
  return nullptr;
}

std::optional<std::vector<bool>> VectorscanSet::Match(std::string_view) const { return std::nullopt; }

#endif

VectorscanSet::VectorscanSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VectorscanSet::~VectorscanSet() = default;

}  // namespace quenlatch::rules
