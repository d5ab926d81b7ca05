/*
 * Renders lockfile changes in three forms: terminal text, indented JSON and a Markdown
 * pull-request comment. Each change carries the new release's PackageVerdict when there is one.
 * The summary verdict comes from WorstChange, which reuses the audit's WorstVerdict over those
 * verdicts. In Markdown, every publisher-supplied string goes through CodeSpan, which shortens,
 * escapes and fences it. Added and changed releases fill the table and the details, and removed
 * ones are listed last.
 */
#include "format/diff.h"

#include <algorithm>

#include "engine/decision.h"
#include "rules/excerpt.h"

namespace quenlatch::format {
namespace {

// shorten applies this limit before EscapeBytes, so the escaped text can be longer than 200 bytes.
constexpr size_t kMaxShown = 200;  // bytes of a command or excerpt in a comment

struct Counts {
  int64_t added = 0, removed = 0, changed = 0;
};

Counts count(const std::vector<PackageChange>& changes) {
  Counts c;
  for (const PackageChange& ch : changes) {
    if (ch.kind == PackageChange::Kind::kAdded) ++c.added;
    if (ch.kind == PackageChange::Kind::kRemoved) ++c.removed;
    if (ch.kind == PackageChange::Kind::kChanged) ++c.changed;
  }
  return c;
}

std::string totals(const Counts& c) {
  return std::to_string(c.added) + " added, " + std::to_string(c.changed) + " changed, " +
         std::to_string(c.removed) + " removed";
}

// For example, an added release gives "1.1.0", and a changed one gives "1.0.0 -> 1.1.0".
std::string release(const PackageChange& ch) {
  if (ch.kind == PackageChange::Kind::kAdded) return ch.to;
  if (ch.kind == PackageChange::Kind::kRemoved) return ch.from;
  return ch.from + " -> " + ch.to;
}

const char* sign(PackageChange::Kind k) {
  return k == PackageChange::Kind::kAdded ? "+" : k == PackageChange::Kind::kRemoved ? "-" : "~";
}

const char* word(PackageChange::Kind k) {
  return k == PackageChange::Kind::kAdded ? "added" : k == PackageChange::Kind::kRemoved ? "removed" : "changed";
}

// A string longer than 200 bytes keeps its first 200 bytes followed by "...", so the result is at
// most 203 bytes.
std::string shorten(std::string_view s) {
  if (s.size() <= kMaxShown) return std::string(s);
  return std::string(s.substr(0, kMaxShown)) + "...";
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// The verdict word and score, or why there is none.
std::string verdictWords(const PackageChange& ch) {
  // A change without a verdict and a verdict without a status both read "NOT CHECKED". Otherwise
  // the result is the status and risk, as in "WARNING 30".
  if (!ch.verdict || ch.verdict->verdict.report.status.empty()) return "NOT CHECKED";
  const report::Report& r = ch.verdict->verdict.report;
  return r.status + " " + std::to_string(r.risk);
}

}  // namespace

// Only changes that carry a verdict are collected. WorstVerdict skips allowed packages, so neither
// removed packages nor allowed releases can raise the result.
std::string WorstChange(const std::vector<PackageChange>& changes) {
  std::vector<PackageVerdict> all;
  for (const PackageChange& ch : changes) {
    if (ch.verdict) all.push_back(*ch.verdict);
  }
  return WorstVerdict(all);
}

// The steps run in order: shorten, escape bytes, escape '|' for table cells, then size the fence.
// Escaping first means the output contains no line break that could end the span early.
std::string CodeSpan(std::string_view text, bool inTable) {
  std::string body = rules::EscapeBytes(shorten(text));  // no line breaks or control bytes left
  if (inTable) {
    std::string cell;
    for (char c : body) cell += c == '|' ? std::string("\\|") : std::string(1, c);
    body = std::move(cell);
  }
  // Finds the longest run of consecutive backticks. A fence one backtick longer can never be
  // closed from inside the text.
  size_t longest = 0, run = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // An empty span would not render, so empty text becomes a single space between single backticks.
  if (body.empty()) return "` `";
  const std::string fence(longest + 1, '`');
  // Padding keeps a leading or trailing backtick from merging with the fence. For example, "`x``"
  // has a longest run of 2 and becomes "``` `x`` ```". Text that starts or ends with a space is
  // padded too, so the one space Markdown strips from each side comes from the padding rather than
  // from the text.
  const bool pad = body.front() == '`' || body.back() == '`' || body.front() == ' ' ||
                   body.back() == ' ';
  return fence + (pad ? " " : "") + body + (pad ? " " : "") + fence;
}

std::string DiffText(const std::vector<PackageChange>& changes, bool color) {
  const Palette p(color);
  std::string out;
  for (const PackageChange& ch : changes) {
    out += std::string(sign(ch.kind)) + " " + rules::EscapeBytes(ch.name) + " " + rules::EscapeBytes(release(ch));
    if (ch.kind != PackageChange::Kind::kRemoved) {
      const std::string v = verdictWords(ch);
      // Splits at the first space so that only the status word is coloured. For example, "WARNING
      // 30" gives "WARNING" in colour, then " 30".
      const std::string status = v.substr(0, v.find(' ') == std::string::npos ? v.size() : v.find(' '));
      out += "  " + p.Status(status) + v.substr(status.size());
      if (ch.verdict) {
        // Shows the reason when the release was not judged, and the report's summary otherwise.
        const std::string why = ch.verdict->verdict.report.status.empty() ? ch.verdict->notChecked
                                                                          : ch.verdict->verdict.report.summary;
        out += "  " + rules::EscapeBytes(why);
      }
    }
    out += "\n";
    // Gains are printed under any change that has them, each indented four spaces.
    for (const auto& [hook, command] : ch.installScripts)
      out += "    install script " + rules::EscapeBytes(hook) + ": " + rules::EscapeBytes(command) + "\n";
    if (!ch.capabilities.empty()) out += "    gains " + join(ch.capabilities, ", ") + "\n";
    if (!ch.dependencies.empty())
      out += "    new dependencies: " + rules::EscapeBytes(join(ch.dependencies, ", ")) + "\n";
    if (!ch.publisher.empty())
      out += "    new publisher " + rules::EscapeBytes(ch.publisher) + " (was " + rules::EscapeBytes(ch.previousPublisher) +
             ")\n";
    if (ch.provenanceDropped) out += "    provenance dropped\n";
  }
  out += "\n" + totals(count(changes)) + "; worst verdict " + p.Status(WorstChange(changes)) + "\n";
  return out;
}

// from and to are always written, with an empty string where a side is absent. The gains object is
// written only for added and changed releases.
std::string DiffJSON(const std::vector<PackageChange>& changes) {
  json::Writer w(json::Writer::Layout::kIndented);
  w.BeginObject();
  w.Key("verdict");
  w.String(WorstChange(changes));
  w.Key("changes");
  w.BeginArray();
  for (const PackageChange& ch : changes) {
    w.BeginObject();
    w.Key("change");
    w.String(word(ch.kind));
    w.Key("name");
    w.String(ch.name);
    w.Key("from");
    w.String(ch.from);
    w.Key("to");
    w.String(ch.to);
    if (ch.verdict) {
      if (!ch.verdict->verdict.report.status.empty()) {
        w.Key("report");
        report::Write(w, ch.verdict->verdict.report);
        report::WriteFindings(w, ch.verdict->verdict.findings);
      }
      if (!ch.verdict->notChecked.empty()) {
        w.Key("not_checked");
        w.String(ch.verdict->notChecked);
      }
      if (ch.verdict->allowed) {
        w.Key("allowed");
        w.Bool(true);
      }
    }
    if (ch.kind != PackageChange::Kind::kRemoved) {
      w.Key("gains");
      w.BeginObject();
      w.Key("install_scripts");
      w.BeginArray();
      for (const auto& [hook, command] : ch.installScripts) {
        w.BeginObject();
        w.Key("hook");
        w.String(hook);
        w.Key("command");
        w.String(command);
        w.EndObject();
      }
      w.EndArray();
      // Both lists are written the same way through a pointer to each, and they appear even when
      // empty.
      for (const auto& [key, list] : {std::pair{"capabilities", &ch.capabilities},
                                      std::pair{"dependencies", &ch.dependencies}}) {
        w.Key(key);
        w.BeginArray();
        for (const std::string& s : *list) w.String(s);
        w.EndArray();
      }
      if (!ch.publisher.empty()) {
        w.Key("publisher");
        w.String(ch.publisher);
        w.Key("previous_publisher");
        w.String(ch.previousPublisher);
      }
      w.Key("provenance_dropped");
      w.Bool(ch.provenanceDropped);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  const Counts c = count(changes);
  w.Key("totals");
  w.BeginObject();
  w.Key("added");
  w.Int(c.added);
  w.Key("changed");
  w.Int(c.changed);
  w.Key("removed");
  w.Int(c.removed);
  w.EndObject();
  w.EndObject();
  return w.take();
}

std::string DiffMarkdown(const std::vector<PackageChange>& changes) {
  const Counts c = count(changes);
  std::string out = "### quenlatch: " + totals(c) + "; worst verdict **" + WorstChange(changes) + "**\n\n";
  // Keeps pointers into changes, which this function never modifies, so they stay valid. Both the
  // table and the details walk this same list.
  std::vector<const PackageChange*> shown;
  for (const PackageChange& ch : changes) {
    if (ch.kind != PackageChange::Kind::kRemoved) shown.push_back(&ch);
  }
  if (!shown.empty()) {
    // The first column has no heading; it holds the change kind's word.
    out += "| | Package | Release | Verdict | Gains |\n|---|---|---|---|---|\n";
    for (const PackageChange* ch : shown) {
      std::vector<std::string> gains;
      // The table cell only summarises gains. Install scripts appear as a flag and dependencies as
      // a count, as in "2 new dependencies"; the full text goes in the details.
      if (!ch->installScripts.empty()) gains.push_back("install scripts");
      for (const std::string& cap : ch->capabilities) gains.push_back(cap);
      if (!ch->dependencies.empty()) gains.push_back(std::to_string(ch->dependencies.size()) + " new dependencies");
      if (!ch->publisher.empty()) gains.push_back("new publisher");
      if (ch->provenanceDropped) gains.push_back("provenance dropped");
      // inTable is true here so that a '|' in a name or release cannot end the cell.
      out += std::string("| ") + word(ch->kind) + " | " + CodeSpan(ch->name, true) + " | " +
             CodeSpan(release(*ch), true) + " | " + verdictWords(*ch) + " | " +
             (gains.empty() ? "-" : join(gains, ", ")) + " |\n";
    }
    // The details are folded in a details element so that a long list does not bury the table.
    out += "\n<details><summary>Details</summary>\n\n";
    for (const PackageChange* ch : shown) {
      out += "#### " + CodeSpan(ch->name, false) + " " + CodeSpan(release(*ch), false) + "\n\n";
      out += "- Verdict: " + verdictWords(*ch);
      if (ch->verdict) {
        const std::string why = ch->verdict->verdict.report.status.empty() ? ch->verdict->notChecked
                                                                           : ch->verdict->verdict.report.summary;
        out += ": " + CodeSpan(why, false);
        // A release judged only in part shows both its summary and, in parentheses, the reason it
        // is incomplete.
        if (!ch->verdict->verdict.report.status.empty() && !ch->verdict->notChecked.empty())
          out += " (" + CodeSpan(ch->verdict->notChecked, false) + ")";
        if (ch->verdict->allowed) out += " (allowed)";
      }
      out += "\n";
      for (const auto& [hook, command] : ch->installScripts)
        out += "- Install script " + CodeSpan(hook, false) + ": " + CodeSpan(command, false) + "\n";
      if (!ch->capabilities.empty()) out += "- Gains: " + join(ch->capabilities, ", ") + "\n";
      if (!ch->dependencies.empty()) {
        std::vector<std::string> deps;
        for (const std::string& d : ch->dependencies) deps.push_back(CodeSpan(d, false));
        out += "- New dependencies: " + join(deps, ", ") + "\n";
      }
      if (!ch->publisher.empty())
        out += "- New publisher: " + CodeSpan(ch->publisher, false) + " (was " + CodeSpan(ch->previousPublisher, false) +
               ")\n";
      if (ch->provenanceDropped) out += "- Provenance attestation dropped\n";
      if (ch->verdict) {
        // Each finding is shown with its rule, its file and line, and its excerpt when there is
        // one, each in its own code span.
        for (const types::Finding& f : ch->verdict->verdict.findings.list) {
          out += "- " + CodeSpan(f.rule, false) + " at " + CodeSpan(f.file + ":" + std::to_string(f.line), false);
          if (!f.excerpt.empty()) out += ": " + CodeSpan(f.excerpt, false);
          out += "\n";
        }
      }
      out += "\n";
    }
    out += "</details>\n";
  }
  std::vector<std::string> removed;
  for (const PackageChange& ch : changes) {
    if (ch.kind == PackageChange::Kind::kRemoved) removed.push_back(CodeSpan(ch.name + "@" + ch.from, false));
  }
  if (!removed.empty()) out += "\nRemoved: " + join(removed, ", ") + "\n";
  return out;
}

}  // namespace quenlatch::format
