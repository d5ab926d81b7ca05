/*
 * Implements the metric types and renders a registry in the Prometheus text format. Counters,
 * gauges and histogram sums are atomic doubles changed through a compare-and-swap loop, so
 * concurrent adds are not lost. Each registry entry holds one metric name with either a family of
 * series or a read function, and entries are kept in the order they were added. Text takes the
 * registry lock, then each family's lock while walking its series map. Series therefore come out
 * sorted by label values. A histogram series refers to its entry's bounds by pointer rather than
 * copying them.
 */
#include "observe/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

namespace quenlatch::observe {
namespace {

// On failure compare_exchange_weak reloads cur with the current value, so each retry adds v to the
// latest total. The weak form may also fail spuriously, which the loop absorbs.
void addDouble(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}

// Names and values are paired by index, stopping at the shorter list. The extra label (le for
// buckets) goes last and is not escaped, because callers pass formatted numbers or "+Inf". With no
// names and no extra, nothing is written, giving "quenlatch_in_flight 3".
void appendLabels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                  const std::string& extraName = "", const std::string& extraValue = "") {
  if (names.empty() && extraName.empty()) return;
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!first) out.push_back(',');
    first = false;
    out.append(names[i]).append("=\"").append(EscapeLabel(values[i])).push_back('"');
  }
  if (!extraName.empty()) {
    if (!first) out.push_back(',');
    out.append(extraName).append("=\"").append(extraValue).push_back('"');
  }
  out.push_back('}');
}

}  // namespace

void Counter::Add(double v) {
  // A counter only goes up; a negative step would make rates lie.
  if (v > 0) addDouble(value_, v);
}

void Gauge::Add(double v) { addDouble(value_, v); }

Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0);
}

// The scan stops at the first bound not below v, so buckets include their upper bound. With bounds
// {0.01, 0.1, 1}, 0.01 lands in slot 0 and 7.0 in slot 3, the +Inf slot.
void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < bounds_->size() && v > (*bounds_)[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  addDouble(sum_, v);
}

// A running total over the slots: per-slot counts {2,0,1,1} become {2,2,3,4}, and the last entry
// is the total count.
std::vector<uint64_t> Histogram::Cumulative() const {
  std::vector<uint64_t> out(bounds_->size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

// The entry lives in its own heap allocation, so pointers into it (the histogram bounds) stay
// valid when entries_ grows.
struct Registry::Entry {
  std::string name, help, type;
  std::vector<double> bounds;  // histograms
  std::variant<std::unique_ptr<Family<Counter>>, std::unique_ptr<Family<Gauge>>, std::unique_ptr<Family<Histogram>>,
               std::function<double()>>
      family;
};

Registry::Registry() = default;
Registry::~Registry() = default;

Family<Counter>& Registry::AddCounter(const std::string& name, const std::string& help,
                                      std::vector<std::string> labels) {
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->help = help;
  e->type = "counter";
  // Family's constructor is private, so the registry, as its friend, builds it with new. The
  // returned reference lives as long as the registry. The entry is filled before locking, so the
  // lock covers only the push_back.
  auto* f = new Family<Counter>(std::move(labels), [] { return std::make_unique<Counter>(); });
  e->family = std::unique_ptr<Family<Counter>>(f);
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
  return *f;
}

Family<Gauge>& Registry::AddGauge(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->help = help;
  e->type = "gauge";
  auto* f = new Family<Gauge>(std::move(labels), [] { return std::make_unique<Gauge>(); });
  e->family = std::unique_ptr<Family<Gauge>>(f);
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
  return *f;
}

Family<Histogram>& Registry::AddHistogram(const std::string& name, const std::string& help,
                                          std::vector<double> bounds, std::vector<std::string> labels) {
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->help = help;
  e->type = "histogram";
  e->bounds = std::move(bounds);
  // The pointer targets the Entry on the heap, not a local. Moving the unique_ptr into entries_
  // leaves the Entry in place, so every series made later by this lambda sees the same bounds.
  const std::vector<double>* b = &e->bounds;
  auto* f = new Family<Histogram>(std::move(labels), [b] { return std::make_unique<Histogram>(b); });
  e->family = std::unique_ptr<Family<Histogram>>(f);
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
  return *f;
}

void Registry::AddGaugeFunc(const std::string& name, const std::string& help, std::function<double()> read) {
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->help = help;
  e->type = "gauge";
  e->family = std::move(read);
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::string Registry::Text() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    out.append("# HELP ").append(e->name).append(" ").append(e->help).append("\n");
    out.append("# TYPE ").append(e->name).append(" ").append(e->type).append("\n");
    // A function gauge is called here, under the registry lock, and gives one unlabelled sample.
    if (auto* read = std::get_if<std::function<double()>>(&e->family)) {
      out.append(e->name).append(" ").append(FormatValue((*read)())).append("\n");
      continue;
    }
    // Shared by counters and gauges, which both expose Value. Because series_ is a std::map, rows
    // are sorted by label values: "pass..." is written before "tarball".
    auto simple = [&](const auto& fam) {
      std::lock_guard flock(fam->mu_);
      for (const auto& [values, series] : fam->series_) {
        out.append(e->name);
        appendLabels(out, fam->labels_, values);
        out.append(" ").append(FormatValue(series->Value())).append("\n");
      }
    };
    if (auto* c = std::get_if<std::unique_ptr<Family<Counter>>>(&e->family)) simple(*c);
    if (auto* g = std::get_if<std::unique_ptr<Family<Gauge>>>(&e->family)) simple(*g);
    if (auto* h = std::get_if<std::unique_ptr<Family<Histogram>>>(&e->family)) {
      const auto& fam = *h;
      std::lock_guard flock(fam->mu_);
      for (const auto& [values, series] : fam->series_) {
        const std::vector<uint64_t> cum = series->Cumulative();
        // One bucket line per bound, then +Inf. _count repeats the +Inf cumulative, so it always
        // matches the last bucket.
        for (size_t i = 0; i <= e->bounds.size(); ++i) {
          out.append(e->name).append("_bucket");
          appendLabels(out, fam->labels_, values, "le", i < e->bounds.size() ? FormatValue(e->bounds[i]) : "+Inf");
          out.append(" ").append(std::to_string(cum[i])).append("\n");
        }
        out.append(e->name).append("_sum");
        appendLabels(out, fam->labels_, values);
        out.append(" ").append(FormatValue(series->Sum())).append("\n");
        out.append(e->name).append("_count");
        appendLabels(out, fam->labels_, values);
        out.append(" ").append(std::to_string(cum.back())).append("\n");
      }
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole values below 1e15 are printed as integers: 42 gives "42", -3 gives "-3", 0 gives "0".
  // Larger whole values fall through to the %g path.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  // The shortest of the usual precisions that reads back as the same value.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  // 0.1 prints as "0.1" at 15 digits and reads back equal. A value that does not round-trip at 15
  // digits is retried at 17, which always reads back as the same double.
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string EscapeLabel(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quenlatch::observe
