#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/audit.h"

// How a lockfile change is shown: to a terminal, to tools, and as a
// pull-request comment.
namespace quenlatch::format {

struct PackageChange {
  enum class Kind { kAdded, kRemoved, kChanged };
  Kind kind = Kind::kAdded;
  std::string name;
  std::string from, to;  // releases: from empty when added, to empty when removed
  std::optional<PackageVerdict> verdict;  // the new release's (added, changed)
  std::vector<std::pair<std::string, std::string>> installScripts;  // gained: hook, command
  std::vector<std::string> capabilities;                            // gained
  std::vector<std::string> dependencies;                            // gained
  // Where the registry tells: the release's publisher when it differs from
  // the replaced one's, and whether a provenance attestation was dropped.
  std::string publisher, previousPublisher;
  bool provenanceDropped = false;
};

// The worst verdict of the new releases, allowed ones aside; SAFE for none.
std::string WorstChange(const std::vector<PackageChange>& changes);

// One line per change ("+ name 1.0.0  VERDICT score  summary", "~ name 1.0.0
// -> 1.1.0 ...", "- name 1.0.0"), what each gained indented below, then the
// totals. Ends with a newline.
std::string DiffText(const std::vector<PackageChange>& changes, bool color);

// {"verdict", "changes": [{"change", "name", "from", "to", "report",
// "findings", "not_checked", "gains": {install_scripts, capabilities,
// dependencies, publisher, previous_publisher, provenance_dropped}}],
// "totals": {added, removed, changed}}; indented, no trailing newline. The
// publisher members are there only when the publisher changed.
std::string DiffJSON(const std::vector<PackageChange>& changes);

// A pull-request comment: a heading with the totals, a table of the added
// and changed packages, the details folded below it. Whatever publishers
// wrote (names, versions, commands, messages, excerpts) stands in code
// spans, so that it can neither render as HTML nor become a link.
std::string DiffMarkdown(const std::vector<PackageChange>& changes);

// text as a Markdown code span: fenced by one more backtick than its
// longest run of them, padded where it starts or ends with one; line breaks
// and control bytes shown escaped; '|' escaped for a table cell.
std::string CodeSpan(std::string_view text, bool inTable);

}  // namespace quenlatch::format
