#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trust/facts.h"

// Package documents served without the releases that are too young, so
// that a client resolves the newest release old enough and never sees the
// others.
namespace quenlatch::trust {

struct Hidden {
  std::string version;
  int64_t ageMillis = 0;
};

// The releases published less than minAge (nanoseconds) before nowMillis,
// in the document's order. A release without a publish time is kept.
std::vector<Hidden> TooYoung(const Facts& facts, int64_t minAge, int64_t nowMillis);

// The document without the hidden releases: their members of "versions"
// and "time" are removed, dist-tags naming them are dropped, and a dropped
// "latest" names the newest release left (the highest stable version, or
// the highest of any when none is stable). Everything else keeps its bytes.
// doc must be the document the facts were read from.
Result<std::string> RemoveReleases(std::string_view doc, const Facts& facts, const std::vector<Hidden>& hidden);

// "1.4.0 (5 h old), 1.3.9 (2 h old)": the hidden releases for log lines.
std::string DescribeHidden(const std::vector<Hidden>& hidden);

}  // namespace quenlatch::trust
