// The experiment behind docs/precise.md: the precise profile's own tokenizer
// against the tree-sitter JavaScript grammar, on files listed one per line on
// standard input. For each reader: CPU time and MB/s, and for every byte
// whether it is code, string (template text, JSX text), comment or regular
// expression. Prints throughput, per-class agreement, files tree-sitter
// parsed with errors, the slowest file of each and tree-sitter's peak memory.
// Not part of the build: bench/reader_compare.sh fetches the grammar and
// compiles this against Debian's libtree-sitter.
#include <sys/resource.h>
#include <time.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "precise/lexer.h"
#include "precise/scan.h"
#include "precise/walk.h"

extern "C" const TSLanguage* tree_sitter_javascript();

namespace {

using quenlatch::precise::Tok;

enum Class : uint8_t { kCode, kString, kComment, kRegex, kClasses };
constexpr std::array<const char*, kClasses> kNames = {"code", "string", "comment", "regex"};

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Ours: strings, template parts and regexes from the tokens; the non-blank
// bytes between tokens are the comments the tokenizer dropped.
std::vector<uint8_t> ourClasses(const std::string& text, quenlatch::precise::TokenList& list) {
  std::vector<uint8_t> cls(text.size(), kComment);
  quenlatch::precise::Tokenize(text, list);
  for (const quenlatch::precise::Token& t : list.tokens) {
    uint8_t c = t.kind == Tok::kString || t.kind == Tok::kTemplate ? kString
                : t.kind == Tok::kRegex                            ? kRegex
                                                                   : kCode;
    std::fill(cls.begin() + t.offset, cls.begin() + t.offset + t.length, c);
  }
  return cls;
}

void mark(std::vector<uint8_t>& cls, TSNode n, uint8_t c) {
  uint32_t b = std::min<uint32_t>(ts_node_start_byte(n), cls.size());
  uint32_t e = std::min<uint32_t>(ts_node_end_byte(n), cls.size());
  std::fill(cls.begin() + b, cls.begin() + e, c);
}

// tree-sitter's: code by default; string-like, comment and regex nodes
// marked in tree order, so a template's substitutions are code again.
std::vector<uint8_t> treeClasses(const std::string& text, TSTree* tree) {
  std::vector<uint8_t> cls(text.size(), kCode);
  TSTreeCursor cur = ts_tree_cursor_new(ts_tree_root_node(tree));
  for (bool more = true; more;) {
    TSNode n = ts_tree_cursor_current_node(&cur);
    const char* type = ts_node_type(n);
    if (!strcmp(type, "string") || !strcmp(type, "template_string") || !strcmp(type, "jsx_text")) {
      mark(cls, n, kString);
    } else if (!strcmp(type, "comment") || !strcmp(type, "hash_bang_line")) {
      mark(cls, n, kComment);
    } else if (!strcmp(type, "regex")) {
      mark(cls, n, kRegex);
    } else if (!strcmp(type, "template_substitution")) {
      mark(cls, n, kCode);
    }
    if (ts_tree_cursor_goto_first_child(&cur)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cur)) {
      if (!ts_tree_cursor_goto_parent(&cur)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cur);
  return cls;
}

}  // namespace

int main() {
  std::vector<std::string> names, texts;
  size_t bytes = 0;
  for (std::string line; std::getline(std::cin, line);) {
    std::string text;
    if (!quenlatch::precise::ReadCapped(line, quenlatch::precise::kMaxFileBytes, text)) continue;
    bytes += text.size();
    names.push_back(line);
    texts.push_back(std::move(text));
  }
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_javascript());
  quenlatch::precise::TokenList list;

  double oursTime = 0, treeTime = 0, oursWorst = 0, treeWorst = 0;
  size_t oursWorstAt = 0, treeWorstAt = 0, errors = 0, delimiters = 0;
  std::array<std::array<uint64_t, kClasses>, kClasses> matrix{};  // [tree][ours], non-blank bytes
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    double t0 = cpuSeconds();
    quenlatch::precise::Tokenize(text, list);
    double t1 = cpuSeconds();
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    double t2 = cpuSeconds();
    oursTime += t1 - t0;
    treeTime += t2 - t1;
    if (t1 - t0 > oursWorst) oursWorst = t1 - t0, oursWorstAt = i;
    if (t2 - t1 > treeWorst) treeWorst = t2 - t1, treeWorstAt = i;
    if (ts_node_has_error(ts_tree_root_node(tree))) ++errors;
    std::vector<uint8_t> theirs = treeClasses(text, tree);
    std::vector<uint8_t> ours = ourClasses(text, list);
    for (size_t k = 0; k < text.size(); ++k) {
      if (blank(text[k])) continue;
      ++matrix[theirs[k]][ours[k]];
      // A template's "${" and "}" are code to tree-sitter and part of the
      // template's text to us: the same reading, told apart.
      bool delimiter = text[k] == '$' || text[k] == '{' || text[k] == '}';
      if (theirs[k] == kCode && ours[k] == kString && delimiter) ++delimiters;
    }
    ts_tree_delete(tree);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%zu files, %.1f MB\n", texts.size(), static_cast<double>(bytes) / 1e6);
  std::printf("tokenizer   %7.1f MB/s  %6.2f s CPU  slowest %.3f s (%zu bytes)\n",
              static_cast<double>(bytes) / 1e6 / oursTime, oursTime, oursWorst, texts[oursWorstAt].size());
  std::printf("tree-sitter %7.1f MB/s  %6.2f s CPU  slowest %.3f s (%zu bytes)\n",
              static_cast<double>(bytes) / 1e6 / treeTime, treeTime, treeWorst, texts[treeWorstAt].size());
  std::printf("files tree-sitter parsed with errors: %zu of %zu\n", errors, texts.size());
  std::printf("peak RSS %ld MB\n", ru.ru_maxrss / 1024);
  std::printf("non-blank bytes by class (rows tree-sitter, columns ours):\n%10s", "");
  for (const char* n : kNames) std::printf("%14s", n);
  std::printf("%10s\n", "agree");
  for (int r = 0; r < kClasses; ++r) {
    uint64_t row = 0;
    for (uint64_t v : matrix[r]) row += v;
    std::printf("%10s", kNames[r]);
    for (uint64_t v : matrix[r]) std::printf("%14llu", static_cast<unsigned long long>(v));
    std::printf("%9.3f%%\n",
                row ? 100.0 * static_cast<double>(matrix[r][r]) / static_cast<double>(row) : 0.0);
  }
  std::printf("of which template delimiters (code to tree-sitter, template text to us): %zu bytes\n",
              delimiters);
  ts_parser_delete(parser);
}
