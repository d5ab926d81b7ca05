#pragma once

#include <string>
#include <vector>

// The packages installed in a project: what `audit` judges one by one.
namespace quenlatch::audit {

struct InstalledPackage {
  std::string name;     // from its package.json
  std::string version;  // from its package.json; empty when absent
  std::string path;     // relative to the project directory, '/'-separated
  std::string dir;      // the directory as it can be opened
};

// Every installed package under <project>/node_modules: each directory
// there holding a package.json with a non-empty name, in @scope/
// directories, in nested node_modules and in pnpm's .pnpm store. Links are
// never followed (a pnpm tree is reached through its store, once). In
// byte order of their paths, parents before their nested packages.
std::vector<InstalledPackage> FindInstalled(const std::string& project);

}  // namespace quenlatch::audit
