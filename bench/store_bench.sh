#!/usr/bin/env bash
# Two proxies sharing one Redis, in the same run:
#   - the tarball set fetched through proxy A (every tarball scanned), then
#     through proxy B (every tarball judged by A's scan from Redis):
#     B's time against A's (target <= 0.30);
#   - throughput of one proxy with the Redis store against one with the
#     file store, for pass-through (a package document) and for intercepted
#     tarballs answered from the cache (target: within 10 %).
#
#   bash bench/store_bench.sh
#
# Everything runs on 127.0.0.1: the benchmark registry serving real
# tarballs (bench/make_tarballs.sh), a redis-server of its own with
# persistence off, the proxies. The tarball set is fetched by an
# in-process client (bench/fetch_tool.cpp) over kept-alive connections, so
# that neither process start-up nor connecting is part of the figure.
# BUILD=dir reuses a build that has the bench targets (default:
# build-bench, built here).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
command -v redis-server >/dev/null || apt-get install -y -qq redis-server >/dev/null
bench_build
bash "$root/bench/make_tarballs.sh"
bench_workdir store-bench

start_registry R ""
S=$(free_port)
redis-server --port "$S" --bind 127.0.0.1 --save "" --appendonly no --daemonize no >/dev/null &
pids+=($!)
wait_port "$S"
store="redis://127.0.0.1:$S"
start_proxy A a "$R" -store "$store"
start_proxy B b "$R" -store "$store"
start_proxy F f "$R"

# The tarball path of every package, from its document.
python3 - "$R" "$work/packages.txt" >"$work/paths.txt" <<'PY'
import json, sys, urllib.parse, urllib.request
port = sys.argv[1]
for line in open(sys.argv[2]):
    name = line.strip().rpartition("@")[0]
    doc = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/" + name.replace("/", "%2F")))
    version = doc["dist-tags"]["latest"]
    print(urllib.parse.urlparse(doc["versions"][version]["dist"]["tarball"]).path)
PY
n=$(wc -l <"$work/paths.txt")

fetch_all() { "$tools/fetch_tool" "http://127.0.0.1:$1" 8 <"$work/paths.txt"; }  # seconds
t_d=$(fetch_all "$R")
t_a=$(fetch_all "$A")
t_b=$(fetch_all "$B")
echo "tarball set of $n packages, 8 at a time (A scans, B shares A's verdicts through Redis)"
awk -v d="$t_d" 'BEGIN { printf "  registry directly          %7.3f s   (the floor: the registry alone)\n", d }'
awk -v a="$t_a" -v b="$t_b" 'BEGIN {
  printf "  proxy A (scans)            %7.3f s\n", a
  printf "  proxy B (cache hits)       %7.3f s   ratio B/A %.2f (target <= 0.30)\n", b, b / a
}'

# Throughput, Redis store against file store, in the same run.
doc=$(head -1 "$work/packages.txt" | sed 's/@[^@]*$//')
tgz=$(head -1 "$work/paths.txt")
fetch_all "$F" >/dev/null  # warm the file store's cache as A warmed Redis
rps() { wrk -t2 -c16 -d10s "$1" | awk '/Requests\/sec/ {print $2}'; }
p_file=$(rps "http://127.0.0.1:$F/$doc")
p_redis=$(rps "http://127.0.0.1:$A/$doc")
i_file=$(rps "http://127.0.0.1:$F$tgz")
i_redis=$(rps "http://127.0.0.1:$A$tgz")
echo "wrk, 16 connections, 10 s each (Redis store against file store)"
awk -v pf="$p_file" -v pr="$p_redis" -v f="$i_file" -v r="$i_redis" 'BEGIN {
  printf "  pass-through (package document)   file %7.0f req/s   redis %7.0f req/s   ratio %.2f (target >= 0.90)\n", pf, pr, pr / pf
  printf "  interception (cached tarball)     file %7.0f req/s   redis %7.0f req/s   ratio %.2f (target >= 0.90)\n", f, r, r / f
}'
