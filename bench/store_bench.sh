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
# persistence off, the proxies. BUILD=dir reuses a build that has the
# bench targets (default: build-bench, built here).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
mkdir -p "$out"
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
command -v redis-server >/dev/null || apt-get install -y -qq redis-server >/dev/null

build="${BUILD:-$root/build-bench}"
if [ -z "${BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLATCH_BENCH=ON \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" >/dev/null
fi
bin="$build/quenlatch"
registry="$build/bench/registry"
bash "$root/bench/make_tarballs.sh"

work=$(mktemp -d /tmp/store-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

R=$(free_port)
"$registry" "$R" "$out/tarballs" "http://127.0.0.1:$R/" >"$work/packages.txt" 2>/dev/null &
pids+=($!)
S=$(free_port)
redis-server --port "$S" --bind 127.0.0.1 --save "" --appendonly no --daemonize no >/dev/null &
pids+=($!)
wait_port "$R"
wait_port "$S"
store="redis://127.0.0.1:$S"

proxy() {  # proxy VAR NAME [flags...]: a proxy in a directory of its own; its port goes into VAR
  local var=$1 name=$2 port
  shift 2
  port=$(free_port)
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec "$bin" proxy start -port "$port" -upstream "http://127.0.0.1:$R" "$@" \
    >/dev/null 2>"$work/$name.log") &
  pids+=($!)
  wait_port "$port"
  printf -v "$var" '%s' "$port"
}
proxy A a -store "$store"
proxy B b -store "$store"
proxy F f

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

fetch_all() {  # fetch_all PORT: every tarball, 8 at a time; prints seconds
  local s e
  s=$(date +%s.%N)
  xargs -P8 -I{} curl -s -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$1{}" <"$work/paths.txt" \
    >"$work/codes-$1.txt"
  e=$(date +%s.%N)
  echo "$s $e" | awk '{print $2-$1}'
}
t_d=$(fetch_all "$R")
t_a=$(fetch_all "$A")
t_b=$(fetch_all "$B")
bad=$(grep -cv '^\(200\|403\)$' "$work/codes-$B.txt" || true)
echo "tarball set of $n packages, 8 at a time (A scans, B shares A's verdicts through Redis)"
awk -v d="$t_d" 'BEGIN { printf "  registry directly          %6.2f s   (the floor: curl and the registry)\n", d }'
awk -v a="$t_a" -v b="$t_b" 'BEGIN {
  printf "  proxy A (scans)            %6.2f s\n", a
  printf "  proxy B (cache hits)       %6.2f s   ratio %.2f (target <= 0.30)\n", b, b / a
}'
[ "$bad" = 0 ] || echo "  $bad answers other than 200 or 403 through B"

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
