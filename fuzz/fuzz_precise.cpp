// Arbitrary bytes through the precise profile's reader, as script and as
// shell text: it must never fail, every token and cooked value must lie
// within what it came from, and every fact must point inside the text.
#include <cstdlib>
#include <string_view>

#include "precise/facts.h"
#include "precise/lexer.h"

namespace {

using namespace quenlatch::precise;

void checkTokens(std::string_view text) {
  TokenList list;
  Tokenize(text, list);
  for (const Token& t : list.tokens) {
    if (t.length == 0 || t.offset + static_cast<size_t>(t.length) > text.size()) std::abort();
    const std::string_view from = t.escaped ? std::string_view(list.cooked) : text;
    if (t.valueAt + static_cast<size_t>(t.valueLength) > from.size()) std::abort();
    (void)list.Value(t);
  }
}

void checkFacts(std::string_view text, const FileFacts& facts) {
  LineIndex lines(text);
  for (const Evidence& e : facts.evidence) {
    if (e.offset > text.size()) std::abort();
    if (lines.At(e.offset).line < 1) std::abort();
    (void)lines.LineText(e.offset, 160);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkTokens(text);
  checkFacts(text, AnalyzeScript(text));
  checkFacts(text, AnalyzeShell(text));
  return 0;
}
