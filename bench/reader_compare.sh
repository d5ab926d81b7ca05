#!/usr/bin/env bash
# The tokenizer against tree-sitter's JavaScript grammar (see docs/precise.md).
# Usage: bench/reader_compare.sh [TREE] [N]  — N random .js/.mjs/.cjs/.jsx files
# of TREE (default /work/benign/node_modules, 8000 files). Needs Debian's
# libtree-sitter-dev and npm (the grammar's generated C comes from its npm package).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../src"
tree="${1:-/work/benign/node_modules}"
n="${2:-8000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
version="${GRAMMAR_VERSION:-0.20.4}"  # generated for language ABI 14, which libtree-sitter 0.20 reads
(cd "$work" && npm pack --silent "tree-sitter-javascript@$version" >/dev/null && tar xzf ./*.tgz)
gcc -O2 -c "$work/package/src/parser.c" -I"$work/package/src" -o "$work/parser.o"
gcc -O2 -c "$work/package/src/scanner.c" -I"$work/package/src" -o "$work/scanner.o"
g++ -std=c++20 -O2 -I"$src" "$here/reader_compare.cpp" "$src/precise/lexer.cpp" "$src/precise/walk.cpp" \
  "$src/base/path.cpp" "$work/parser.o" "$work/scanner.o" -ltree-sitter -o "$work/reader_compare"
find "$tree" -type f \( -name '*.js' -o -name '*.mjs' -o -name '*.cjs' -o -name '*.jsx' \) |
  shuf -n "$n" --random-source=<(yes) | "$work/reader_compare"
echo "-- the largest files (bundles, minified)"
find "$tree" -type f \( -name '*.js' -o -name '*.mjs' -o -name '*.cjs' \) -size +1M -printf '%s %p\n' |
  sort -rn | head -n 20 | cut -d' ' -f2- | "$work/reader_compare"
