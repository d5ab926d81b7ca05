#!/usr/bin/env bash
# Reading package documents: the project's JSON decoder against simdjson
# (Debian libsimdjson-dev), on 5 MB and 50 MB documents, first read and
# repeated. Compiles the comparison with the few sources it needs.
# usage: bench/document_compare.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$here/../src
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 ${CXXFLAGS:-} -I "$src" "$here/document_compare.cpp" "$src/trust/facts.cpp" "$src/json/parser.cpp" \
  "$src/json/utf8.cpp" "$src/json/writer.cpp" "$src/json/decode.cpp" "$src/base/error.cpp" -lsimdjson \
  -o "$out/document_compare"
for mb in 5 50; do "$out/document_compare" "$mb" 5; done
