/*
 * Collects, under one mutex, the decisions, hidden releases and counts from a run. It renders them
 * as the end-of-run summary from copies its accessors return.
 */
#include "policy/ledger.h"

namespace quenlatch::policy {
namespace {

// Reasons come from package content and the feed: keep each summary line
// one line, whatever they hold.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters and DEL become spaces, so "line\none" prints as "line one"; bytes from
    // 0x80 up are kept.
    out += u < 0x20 || u == 0x7f ? ' ' : c;
  }
  return out;
}

}  // namespace

void Ledger::Checked(bool fromCache) {
  std::lock_guard lock(mu_);
  ++totals_.checked;
  if (fromCache) ++totals_.fromCache;
}

void Ledger::Note(Decision d) {
  std::lock_guard lock(mu_);
  // Only BLOCKED counts as refused; ALLOWED decisions are listed but not counted.
  if (d.decision == "BLOCKED") ++totals_.refused;
  decisions_.push_back(std::move(d));
}

void Ledger::Hid(const std::string& package, std::string releases) {
  std::lock_guard lock(mu_);
  // Replaces any earlier text for the package.
  hidden_[package] = std::move(releases);
}

std::map<std::string, std::string> Ledger::hidden() const {
  std::lock_guard lock(mu_);
  return hidden_;
}

std::vector<Decision> Ledger::decisions() const {
  std::lock_guard lock(mu_);
  return decisions_;
}

Totals Ledger::totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

std::string Summary(const Ledger& ledger) {
  std::string out;
  // decisions, hidden and totals each lock on their own, so each is a separate copy.
  for (const Decision& d : ledger.decisions()) {
    out += oneLine(d.package) + "  " + d.decision + "  risk " + std::to_string(d.risk) + "  " +
           oneLine(d.reason) + "  report " + (d.reportID.empty() ? "-" : oneLine(d.reportID)) + "\n";
  }
  // std::map order, so hidden lines are sorted by package name.
  for (const auto& [package, releases] : ledger.hidden())
    out += oneLine(package) + "  HIDDEN  " + oneLine(releases) + "\n";
  const Totals t = ledger.totals();
  out += "quenlatch: " + std::to_string(t.checked) + " tarballs checked, " + std::to_string(t.fromCache) +
         " from cache, " + std::to_string(t.refused) + " refused\n";
  return out;
}

}  // namespace quenlatch::policy
