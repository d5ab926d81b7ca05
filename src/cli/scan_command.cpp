#include "base/fs.h"
#include "base/io.h"
#include "cli/color.h"
#include "cli/commands.h"
#include "flags/flags.h"
#include "proxy/pipeline.h"

namespace quenlatch::cli {

void runScan(const Args& args) {
  flags::FlagSet set("scan");
  int64_t* workers = set.Int("workers", 4, "number of concurrent workers");
  std::string* output = set.String("output", "", "write report to file");
  set.Parse(args);
  if (set.Args().empty()) usage("usage: quenlatch scan <path>\n");

  Result<proxy::ScanResult> result = proxy::RunScan(set.Args()[0], *workers);
  if (!result) fail(result.error().message());

  if (IsTerminal()) {
    io::Stdout(ColorStatus(result->status) + " (Risk: " + std::to_string(result->score) + ")\n");
  }
  std::string text = report::JSON(*result->report) + "\n";
  io::Stdout(text);
  if (!output->empty()) {
    // The report already went to standard output; a file that cannot be
    // written is not worth failing the scan for.
    (void)fs::WriteFile(*output, text, 0644);
  }
}

}  // namespace quenlatch::cli
