// Writes seed inputs for the fuzz targets: tarballs made with the tests'
// archive builder, a few JSON documents and, given a third directory, a
// few texts for the rule engines.
#include <fstream>
#include <string>
#include <vector>

#include "support/tarball.h"

using namespace quenlatch::testing;

namespace {

// Opens a binary stream as a temporary and writes the whole string; a path that cannot be opened
// leaves the stream failed, so nothing is written and nothing is reported.
void write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace

// Takes a tarball directory and a JSON directory, plus an optional directory for rule texts; any
// other argument count exits with 2 before anything is written.
int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::string tars = argv[1], jsons = argv[2];
  // Each inner list is one archive, built entry by entry: names that climb out of or start above
  // the destination, symlinks ('2') that later entries pass through, a link and a file under one
  // name, pax and GNU long-name ('L') headers, a hard link ('1'), a FIFO ('6'), a file just past 1
  // MiB, a pax size far beyond any real body, and a chain of links resolving through each other.
  const std::vector<std::vector<TarEntry>> archives = {
      {{.name = "package/index.js", .data = "eval(x)"}, {.name = "package/lib/", .type = '5'}},
      {{.name = "package/../../evil.js", .data = "x"}, {.name = "/abs.js", .data = "y"}},
      {{.name = "package/l", .type = '2', .link = "../.."}, {.name = "package/l/x.js", .data = "x"}},
      {{.name = "p/link", .type = '2', .link = "."}, {.name = "p/link", .data = "x"}},
      {Pax({{"path", "pax/name.js"}, {"size", "2"}}), {.name = "x", .data = "ab"}},
      {{.name = "././@LongLink", .type = 'L', .data = std::string(200, 'n')}, {.name = "s", .data = "1"}},
      {{.name = "h", .type = '1', .link = "a"}, {.name = "f", .type = '6'}, {.name = "d/", .type = '\0'}},
      {{.name = "big", .data = std::string(1 << 20, 'a') + "b"}},
      {Pax({{"size", "9999999999999999488"}}),
       {.name = "e"},
       {.name = "f", .data = std::string(1 << 20, 'a')}},
      {{.name = "p/cur", .type = '2', .link = "."},
       {.name = "p/par", .type = '2', .link = "cur/.."},
       {.name = "p/pp", .type = '2', .link = "par/.."},
       {.name = "p/leak.js", .type = '2', .link = "pp/x/secret.js"}},
  };
  // One counter numbers both forms of an archive, so the first archive becomes seed0.tgz and
  // raw0.tar.
  int i = 0;
  for (const auto& entries : archives) {
    write(tars + "/seed" + std::to_string(i) + ".tgz", Gzip(Tar(entries)));
    // The increment sits in the second write, after both names for this archive have been built.
    write(tars + "/raw" + std::to_string(i++) + ".tar", Tar(entries));
  }
  // A full report, keys in odd case with an out-of-range number and a lone surrogate escape, a
  // config-shaped document, a bare null, and a value followed by trailing text.
  const std::vector<std::string> docs = {
      R"({"report_id":"a","risk":85,"status":"BLOCKED","signals":[{"rule":"R","message":"m","severity":30}],"summary":"s"})",
      R"({"RISK": 1, "signals": null, "x": [1e400, {"y": "\ud800"}]})",
      R"({"threshold": 1, "proxy": {"port": 80, "upstream": "http://u"}, "cache": {"enabled": true, "ttl": "1h"}})",
      "null",
      R"({"path": "/tmp"} trailing)",
  };
  // Restarted so the JSON seeds count from doc0.
  i = 0;
  for (const std::string& d : docs) write(jsons + "/doc" + std::to_string(i++) + ".json", d);
  // Rule texts are written only when the third directory is given.
  if (argc == 4) {
    // Texts near the rule patterns' edges, for the engine comparison.
    const std::vector<std::string> texts = {"curl -s x |\nsh",
                                            "wget\vx | bash",
                                            "eval (x); new Function('a')",
                                            "\xff"
                                            "eval(1) fetch(2)",
                                            "require('https'); require(\"net\"); http://\x85",
                                            "process.env os.environ getenv( $ENV{",
                                            std::string(41, 'Q') + "==",
                                            "exec( spawn( child_process axios"};
    i = 0;
    // Text seeds carry no extension: text0, text1 and so on.
    for (const std::string& t : texts) write(std::string(argv[3]) + "/text" + std::to_string(i++), t);
  }
  return 0;
}
