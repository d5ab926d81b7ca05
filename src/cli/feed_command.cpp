#include <ctime>

#include "base/fs.h"
#include "base/io.h"
#include "cli/commands.h"
#include "feed/index.h"
#include "feed/update.h"
#include "flags/flags.h"

namespace quenlatch::cli {
namespace {

constexpr std::chrono::minutes kDownloadTimeout{10};

void feedUsage() {
  usage(
      "usage: quenlatch feed update [-url URL] [-file ZIP]\n"
      "       quenlatch feed status\n");
}

void runFeedUpdate(const Args& args) {
  flags::FlagSet set("feed update");
  std::string* url = set.String("url", feed::kDefaultURL, "where to download the OSV npm archive (all.zip)");
  std::string* file = set.String("file", "", "read the archive from this file instead of downloading it");
  set.Parse(args);
  Result<std::string> archive = file->empty() ? feed::Download(*url, kDownloadTimeout) : fs::ReadFile(*file);
  if (!archive) fail("feed update: " + archive.error().message());
  Result<feed::Built> built = feed::BuildIndex(*archive);
  if (!built) fail("feed update: " + built.error().message());
  // An archive without a single advisory is the wrong archive: keep the
  // list we have rather than replace it with nothing.
  if (built->index.records() == 0)
    fail("feed update: no malicious-package advisories found; index unchanged");
  built->index.setUpdated(static_cast<int64_t>(std::time(nullptr)));
  if (Status err = feed::Save(feed::IndexPath(), built->index)) fail("feed update: " + err->message());
  std::string line =
      "feed updated: " + std::to_string(built->index.records()) + " malicious-package advisories";
  if (built->skipped > 0) line += " (" + std::to_string(built->skipped) + " unreadable records skipped)";
  io::Stdout(line + "\n");
}

void runFeedStatus() {
  Result<feed::Index> index = feed::Load(feed::IndexPath());
  if (!index) {
    if (index.error().Is(std::errc::no_such_file_or_directory)) {
      io::Stdout("feed: none; run quenlatch feed update\n");
      exitNow(1);
    }
    fail("feed status: " + index.error().message());
  }
  io::Stdout("feed: " + std::to_string(index->records()) + " records, updated " +
             feed::DescribeAge(index->updated(), static_cast<int64_t>(std::time(nullptr))) + "\n");
}

}  // namespace

void runFeed(const Args& args) {
  if (args.empty()) feedUsage();
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "update") {
    runFeedUpdate(rest);
  } else if (args[0] == "status") {
    runFeedStatus();
  } else {
    feedUsage();
  }
}

}  // namespace quenlatch::cli
