#!/usr/bin/env bash
# Builds quenlatch into build/ (or build-sanitize/ with --sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-sanitize
  flags+=(-DQUENLATCH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  # Built with clang, the same tree also holds the fuzz targets (scripts/fuzz.sh
  # uses them), so the library is compiled once for both.
  if command -v clang++ >/dev/null; then
    flags+=(-DCMAKE_CXX_COMPILER=clang++ -DQUENLATCH_FUZZ=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link)
    # CMake resets a tree made with another compiler and drops every option
    # given here, sanitizers included: such a tree is configured afresh.
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$dir/CMakeCache.txt"; then
      rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
  fi
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
