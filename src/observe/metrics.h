#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Counters, gauges and histograms a server shows at /metrics, written in
// the Prometheus text exposition format. A series is looked up once by its
// label values and then moved with atomic operations, so that counting
// costs a request no lock once its series exists.
namespace quenlatch::observe {

class Counter {
 public:
  void Add(double v = 1);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>* bounds);
  void Observe(double v);

  // Cumulative counts per bound, then the total count; and the sum.
  std::vector<uint64_t> Cumulative() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double>* bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, and +Inf
  std::atomic<double> sum_{0};
};

// One metric name and its series, one per combination of label values.
template <typename T>
class Family {
 public:
  // The series of these label values (as many as the family's labels),
  // made on first use. The reference stays valid as long as the family.
  T& With(const std::vector<std::string>& values);

 private:
  friend class Registry;
  Family(std::vector<std::string> labels, std::function<std::unique_ptr<T>()> make)
      : labels_(std::move(labels)), make_(std::move(make)) {}
  std::vector<std::string> labels_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> series_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& AddCounter(const std::string& name, const std::string& help,
                              std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(const std::string& name, const std::string& help,
                          std::vector<std::string> labels = {});
  // Bounds in increasing order; the +Inf bucket is implied.
  Family<Histogram>& AddHistogram(const std::string& name, const std::string& help, std::vector<double> bounds,
                                  std::vector<std::string> labels = {});
  // A gauge read when the metrics are written (a queue's depth, a file's age).
  void AddGaugeFunc(const std::string& name, const std::string& help, std::function<double()> read);

  // The whole registry in the text format, metrics in the order added,
  // series by their label values.
  std::string Text() const;

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
  mutable std::mutex mu_;
};

template <typename T>
T& Family<T>::With(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  auto it = series_.find(values);
  if (it == series_.end()) it = series_.emplace(values, make_()).first;
  return *it->second;
}

// Series of one family held by slot number once looked up: the first use
// of a slot finds or makes its series by label values, and every later one
// is an atomic load, so that a hot path neither builds label values nor
// takes the family's lock. A series still appears at /metrics only once it
// is first used.
template <typename T>
class SeriesCache {
 public:
  SeriesCache(Family<T>& family, size_t slots) : family_(family), size_(slots), slots_(new std::atomic<T*>[slots]) {
    for (size_t i = 0; i < size_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  }

  // The series of slot i; values() gives its label values when it is not
  // held yet. A slot beyond the cache is looked up every time.
  template <typename Values>
  T& At(size_t i, const Values& values) {
    if (i >= size_) return family_.With(values());
    T* s = slots_[i].load(std::memory_order_acquire);
    if (s == nullptr) {
      // Two threads may both look it up: the family gives both the same.
      s = &family_.With(values());
      slots_[i].store(s, std::memory_order_release);
    }
    return *s;
  }

 private:
  Family<T>& family_;
  const size_t size_;
  std::unique_ptr<std::atomic<T*>[]> slots_;
};

// A sample value as the text format writes it: integers without a
// fraction, +Inf, -Inf and NaN by name.
std::string FormatValue(double v);

// A label value with backslash, double quote and newline escaped.
std::string EscapeLabel(const std::string& v);

}  // namespace quenlatch::observe
