/*
 * feed update builds a known-malicious index from the OSV npm archive, downloaded or read from a
 * local file, and saves it with the current time. An index with no records is refused. feed status
 * reports the saved index's record count and age.
 */
#include <unistd.h>

#include <ctime>

#include "base/fs.h"
#include "base/io.h"
#include "base/path.h"
#include "cli/commands.h"
#include "feed/index.h"
#include "feed/update.h"
#include "flags/flags.h"
#include "state/state.h"

namespace quenlatch::cli {
namespace {

// Longest time allowed for the archive download.
constexpr std::chrono::minutes kDownloadTimeout{10};

void feedUsage() {
  Usage(
      "usage: quenlatch feed update [-url URL] [-file ZIP]\n"
      "       quenlatch feed status\n");
}

// The archive goes to a file beside the index, not into memory: OSV's is
// hundreds of megabytes. The file goes once it is read.
Result<feed::Built> downloadAndBuild(const std::string& url) {
  // The feed directory must exist before the archive can be written into it.
  if (Status err = fs::MkdirAll(state::FeedDir()); !err.ok()) return err.error();
  // The process id in the name keeps two updates running at once from writing the same file.
  const std::string part = path::Join(state::FeedDir(), "all.zip.part-" + std::to_string(::getpid()));
  Status err = feed::Download(url, part, kDownloadTimeout);
  // A download failure becomes the result; only a complete download is indexed.
  Result<feed::Built> built = !err.ok() ? Result<feed::Built>(err.error()) : feed::BuildIndex(part);
  ::unlink(part.c_str());
  return built;
}

void runFeedUpdate(const Args& args) {
  flags::FlagSet set("feed update");
  std::string* url = set.String("url", feed::kDefaultURL, "where to download the OSV npm archive (all.zip)");
  std::string* file = set.String("file", "", "read the archive from this file instead of downloading it");
  set.Parse(args);
  // The subcommand takes flags only; any argument shows usage.
  if (!set.Args().empty()) feedUsage();
  // With -file nothing is downloaded.
  Result<feed::Built> built = file->empty() ? downloadAndBuild(*url) : feed::BuildIndex(*file);
  if (!built) Fail("feed update: " + built.error().message());
  // An archive without a single advisory is the wrong archive: keep the
  // list we have rather than replace it with nothing.
  if (built->index.records() == 0)
    Fail("feed update: no malicious-package advisories found; index unchanged");
  // Stamped only after the build succeeded and found records.
  built->index.setUpdated(static_cast<int64_t>(std::time(nullptr)));
  if (Status err = feed::Save(feed::IndexPath(), built->index); !err.ok()) Fail("feed update: " + err.error().message());
  std::string line =
      "feed updated: " + std::to_string(built->index.records()) + " malicious-package advisories";
  if (built->skipped > 0) line += " (" + std::to_string(built->skipped) + " unreadable records skipped)";
  io::Stdout(line + "\n");
}

void runFeedStatus() {
  Result<feed::Index> index = feed::Load(feed::IndexPath());
  if (!index) {
    // A missing index is reported on standard output with status 1; any other load error goes
    // through Fail.
    if (index.error().Is(std::errc::no_such_file_or_directory)) {
      io::Stdout("feed: none; run quenlatch feed update\n");
      ExitNow(1);
    }
    Fail("feed status: " + index.error().message());
  }
  io::Stdout("feed: " + std::to_string(index->records()) + " records, updated " +
             feed::DescribeAge(index->updated(), static_cast<int64_t>(std::time(nullptr))) + "\n");
}

}  // namespace

void RunFeedCommand(const Args& args) {
  // Usage does not return, so args[0] below always exists.
  if (args.empty()) feedUsage();
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "update") {
    runFeedUpdate(rest);
  } else if (args[0] == "status" && rest.empty()) {
    runFeedStatus();
  } else {
    feedUsage();
  }
}

}  // namespace quenlatch::cli
