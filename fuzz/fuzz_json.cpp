// Arbitrary bytes through the JSON decoder and the record decoders. A
// report that decodes must re-encode to text that decodes to the same
// report.
#include <cstdlib>
#include <string_view>

#include "json/value.h"
#include "report/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlatch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json::ParseFirst(text);
  auto doc = json::Parse(text);
  if (!doc) return 0;
  report::Report r;
  if (!report::Decode(*doc, r).ok()) return 0;
  const std::string once = report::JSON(r);
  auto again = json::Parse(once);
  if (!again) std::abort();
  report::Report r2;
  if (!report::Decode(*again, r2).ok()) std::abort();
  if (report::JSON(r2) != once) std::abort();
  return 0;
}
