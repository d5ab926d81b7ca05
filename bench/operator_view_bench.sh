#!/usr/bin/env bash
# What the operator's view costs the proxy: pass-through and interception
# throughput with the recent-decisions list and metrics on (-ui -metrics)
# against the same proxy with them off, in the same run. Each figure is the
# median of 5 runs, the two proxies taking turns.
#
#   bash bench/operator_view_bench.sh      (BUILD=dir reuses a build)
#
# Interceptions are of cached tarballs: every request is judged (from the
# cache) and recorded, which is where the list and the counters are on the
# path of a download.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
bench_build
bash "$root/bench/make_tarballs.sh"
bench_workdir operator-view-bench

start_registry R ""
start_proxy OFF off "$R" -threshold 1000
start_proxy ON on "$R" -threshold 1000 -ui -metrics

first=$(head -1 "$work/packages.txt")
name=${first%@*}
version=${first##*@}
doc="/$name"
tarball="/$name/-/${name##*/}-$version.tgz"
# Warm both caches: from here on every download is judged from the cache.
curl -s -o /dev/null "http://127.0.0.1:$OFF$tarball"
curl -s -o /dev/null "http://127.0.0.1:$ON$tarball"

rps() { wrk -t2 -c16 -d"${BENCH_SECONDS:-5}"s "$1" | awk '/Requests\/sec/ {print $2}'; }
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
for what in pass-through interception; do
  path=$doc
  [ "$what" = interception ] && path=$tarball
  off=(); on=()
  for _ in 1 2 3 4 5; do
    off+=("$(rps "http://127.0.0.1:$OFF$path")")
    on+=("$(rps "http://127.0.0.1:$ON$path")")
  done
  awk -v w="$what" -v a="$(median "${off[@]}")" -v b="$(median "${on[@]}")" 'BEGIN {
    printf "%-13s off %8.0f req/s, -ui -metrics %8.0f req/s, ratio %.3f (target >= 0.97)\n", w, a, b, b / a
  }'
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
