#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time:
#   bash scripts/fuzz.sh [SECONDS per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

# The sanitizer build (scripts/build.sh --sanitize) holds the fuzz targets
# when clang built it; otherwise they get a build of their own.
dir=build-fuzz
if grep -qs '^QUENLATCH_FUZZ:BOOL=ON' build-sanitize/CMakeCache.txt; then
  dir=build-sanitize
else
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENLATCH_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
fi
cmake --build "$dir" --target fuzz_extract fuzz_json fuzz_match fuzz_precise fuzz_sniff make_seeds

corpus=$dir/corpus
mkdir -p "$corpus/extract" "$corpus/json" "$corpus/match" "$corpus/precise" "$corpus/sniff"
"$dir"/fuzz/make_seeds "$corpus/extract" "$corpus/json" "$corpus/match"
cp src/precise/*.cpp "$corpus/precise/"  # real C-family text to start the script reader from
export ASAN_OPTIONS=detect_leaks=1
ulimit -s 65536 || true  # the unoptimised sanitizer build's frames are large
"$dir"/fuzz/fuzz_extract -max_total_time="$seconds" -max_len=2097152 -rss_limit_mb=2048 -print_final_stats=1 \
  "$corpus/extract" 2>&1 | tail -n 3
"$dir"/fuzz/fuzz_json -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 "$corpus/json" 2>&1 | tail -n 3
"$dir"/fuzz/fuzz_match -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 "$corpus/match" 2>&1 | tail -n 3
"$dir"/fuzz/fuzz_precise -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 "$corpus/precise" 2>&1 |
  tail -n 3
"$dir"/fuzz/fuzz_sniff -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 "$corpus/sniff" \
  "$corpus/extract" 2>&1 | tail -n 3
