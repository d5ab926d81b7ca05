#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a package's package.json says about install time: the lifecycle
// scripts npm runs on install, dependencies fetched from plain URLs, and
// the dependencies bundled inside the package.
namespace quenlatch::precise {

struct Manifest {
  std::vector<std::pair<std::string, std::string>> installScripts;   // hook, command
  std::vector<std::pair<std::string, std::string>> urlDependencies;  // name, URL
  std::vector<std::string> bundled;
  std::vector<std::pair<std::string, std::string>> scripts;  // every script, by name
  std::string main;                                          // the entry point, if named
  // Dependencies taken from a directory of the package (file:./x): npm
  // installs them, and runs their install scripts, with the package.
  std::vector<std::string> localPackages;
};

// A text that is not a JSON object gives an empty manifest.
Manifest ReadManifest(std::string_view text);

// What a shell command runs with node: local script files and inline code
// (node -e "..."), and shell scripts it runs by path.
struct CommandTargets {
  std::vector<std::string> files;
  std::vector<std::string> inlineCode;
  std::vector<std::string> scripts;  // npm run X, yarn X, pnpm X: the package's own scripts
  std::vector<std::string> nodeFiles;  // those of files that node runs, whatever their names
  std::vector<std::string> packages;   // cd x && npm install: directories installed as packages
};
CommandTargets ParseCommand(std::string_view command);

}  // namespace quenlatch::precise
