#!/usr/bin/env bash
# Extraction of real npm tarballs: quenlatch's extractor against GNU tar,
# in the same run, each archive in its own process and its own fresh
# directory (as the proxy does per download).
#
#   bash bench/extract_bench.sh [DIR_WITH_TGZ]
#
# Without a directory, tarballs are made offline (bench/make_tarballs.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
mkdir -p "$out"

cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLATCH_BENCH=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-bench" >/dev/null
tool="$root/build-bench/bench/extract_tool"

set_dir="${1:-$out/tarballs}"
[ -n "${1:-}" ] || bash "$root/bench/make_tarballs.sh" "$set_dir"
mapfile -t tgzs < <(ls "$set_dir"/*.tgz)
echo "tarballs: ${#tgzs[@]}, $(cat "${tgzs[@]}" | wc -c) bytes compressed"

# Both extractors get the same treatment: a fresh directory per archive,
# all removed after the run.
work=$(mktemp -d /tmp/extract-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
run_with() {
  rm -rf "$work"/*
  local i=0
  for f in "${tgzs[@]}"; do
    i=$((i + 1))
    mkdir "$work/$i"
    "$@" "$f" "$work/$i"
  done
}
tar_x() { tar -xzf "$1" -C "$2"; }
run_tar() { run_with tar_x; }
run_ours() { run_with "$tool"; }
best() {
  local b=1e9
  for _ in 1 2 3; do
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    b=$(echo "$s $e $b" | awk '{d=$2-$1; print (d<$3)?d:$3}')
  done
  echo "$b"
}
t_tar=$(best run_tar)
t_ours=$(best run_ours)
n=${#tgzs[@]}
awk -v a="$t_ours" -v b="$t_tar" -v n="$n" 'BEGIN {
  printf "GNU tar -xzf       %.3f s  (%.2f ms per archive)\n", b, 1000 * b / n
  printf "quenlatch extract  %.3f s  (%.2f ms per archive)\n", a, 1000 * a / n
  printf "ratio quenlatch / tar: %.2f (target <= 1.00)\n", a / b
}'

# Peak memory should not depend on the archive's size: the largest and the
# smallest archive of the set.
largest=$(ls -S "${tgzs[@]}" | head -1)
smallest=$(ls -S "${tgzs[@]}" | tail -1)
for f in "$smallest" "$largest"; do
  rm -rf "$work"/* && mkdir "$work/m"
  printf 'peak RSS %6d KiB for %s (%d bytes)\n' "$(/usr/bin/time -f %M "$tool" "$f" "$work/m" 2>&1 >/dev/null | tail -1)" \
    "$(basename "$f")" "$(stat -c %s "$f")"
done
