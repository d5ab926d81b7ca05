#!/usr/bin/env bash
# Package documents with registry trust on, in one run, as ratios:
#  1. pass-through of a ~30 KB document (all releases old enough) through
#     the proxy with -min-age 72h against the same proxy with trust off,
#     and trust off against nginx as a reverse proxy (wrk, 64 connections);
#  2. a 5 MB document: the first request through the trust proxy (fetched
#     and read; the least of three documents) and repeated ones (kept while
#     max-age holds; the least of five), beside the origin asked directly.
#
#   bash bench/trust_bench.sh [SECONDS per wrk measurement, default 5]
#
# BIN=path/to/quenlatch uses an existing build instead of building one.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
seconds="${1:-5}"
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
command -v nginx >/dev/null || apt-get install -y -qq nginx-light >/dev/null
if [ -n "${BIN:-}" ]; then bin=$(realpath "$BIN"); else bench_build; fi

work=$(mktemp -d /tmp/trust-bench-XXXXXX)
chmod 755 "$work"
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for d in origin front; do
    [ -f "$work/$d/nginx.pid" ] && kill -QUIT "$(cat "$work/$d/nginx.pid")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

# Documents with publish times a year old: nothing is hidden, every one is
# read. bench-doc ~30 KB, big-doc ~5 MB, and three copies of it under
# other names, each asked for once, for the least of three first requests.
mkdir -p "$work/docs"
python3 - "$work/docs" <<'PY'
import json, sys
def doc(name, n, pad):
    versions, times = {}, {"created": "2025-01-01T00:00:00.000Z"}
    for i in range(n):
        v = "1.%d.%d" % (i // 100, i % 100)
        versions[v] = {"name": name, "version": v, "description": "a package document for benchmarks" + pad,
                       "dependencies": {"dep-%d" % k: "^%d.0.0" % k for k in range(3)},
                       "_npmUser": {"name": "alice"},
                       "dist": {"tarball": "http://127.0.0.1/%s/-/%s-%s.tgz" % (name, name, v),
                                "shasum": "%040x" % (i * 7919)}}
        times[v] = "2025-%02d-01T00:00:00.000Z" % (1 + i % 12)
    return {"name": name, "dist-tags": {"latest": v}, "versions": versions, "time": times}
open(sys.argv[1] + "/bench-doc", "w").write(json.dumps(doc("bench-doc", 100, "")))
big = json.dumps(doc("big-doc", 6000, " " + "x" * 600))
for name in ("big-doc", "big-doc-1", "big-doc-2", "big-doc-3"):
    open(sys.argv[1] + "/" + name, "w").write(big)
PY

nginx_conf() {  # nginx_conf DIR BODY
  mkdir -p "$1"
  cat >"$1/nginx.conf" <<CONF
worker_processes auto;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $1/body; proxy_temp_path $1/proxy; fastcgi_temp_path $1/fcgi;
  uwsgi_temp_path $1/uwsgi; scgi_temp_path $1/scgi;
  default_type application/json;
  $2
}
CONF
  nginx -c "$1/nginx.conf" -p "$1" 2>/dev/null
}
O=$(free_port)
nginx_conf "$work/origin" "server { listen 127.0.0.1:$O; root $work/docs; keepalive_requests 100000;
  add_header Cache-Control \"public, max-age=300\"; }"
N=$(free_port)
nginx_conf "$work/front" "upstream origin { server 127.0.0.1:$O; keepalive 256; }
  server { listen 127.0.0.1:$N; keepalive_requests 100000;
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
OFF=$(free_port)
ON=$(free_port)
mkdir -p "$work/off" "$work/on"
(cd "$work/off" && exec setsid "$bin" proxy start -port "$OFF" -upstream "http://127.0.0.1:$O" 2>"$work/off.log") &
pids+=($!)
(cd "$work/on" && exec setsid "$bin" proxy start -port "$ON" -upstream "http://127.0.0.1:$O" -min-age 72h \
  2>"$work/on.log") &
pids+=($!)
for p in "$O" "$N" "$OFF" "$ON"; do wait_port "$p"; done
for u in "$O" "$N" "$OFF" "$ON"; do
  [ "$(curl -s "http://127.0.0.1:$u/bench-doc" | cmp - "$work/docs/bench-doc" && echo ok)" = ok ] ||
    { echo "port $u does not serve the document unchanged" >&2; exit 1; }
done

rps() {  # rps PORT: requests per second at 64 connections
  wrk -t2 -c64 -d"${seconds}s" "http://127.0.0.1:$1/bench-doc" | awk '/Requests\/sec/ {print $2}'
}
for p in "$ON" "$OFF" "$N"; do wrk -t2 -c64 -d1s "http://127.0.0.1:$p/bench-doc" >/dev/null; done
on=$(rps "$ON"); off=$(rps "$OFF"); ng=$(rps "$N")
echo "document $(wc -c <"$work/docs/bench-doc") bytes, wrk -t2 -c64 ${seconds}s each"
awk -v on="$on" -v off="$off" -v ng="$ng" 'BEGIN {
  printf "req/s  trust on %.0f  trust off %.0f  nginx %.0f\n", on, off, ng
  printf "ratios trust on / off %.2f (target >= 0.90)   off / nginx %.2f (target >= 1.00)\n", on / off, off / ng }'

t() { curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$1/${2:-big-doc}"; }
direct=$(for i in 1 2 3 4 5; do t "$O"; echo; done | sort -n | head -1)
first=$(for n in big-doc-1 big-doc-2 big-doc-3; do t "$ON" "$n"; echo; done | sort -n | head -1)
t "$ON" >/dev/null  # kept from here on
repeated=$(for i in 1 2 3 4 5; do t "$ON"; echo; done | sort -n | head -1)
echo "5 MB document ($(wc -c <"$work/docs/big-doc") bytes), seconds: direct $direct, trust first $first, repeated $repeated"
awk -v d="$direct" -v f="$first" -v r="$repeated" 'BEGIN {
  printf "ratios first / direct %.1f   repeated / direct %.1f\n", f / d, r / d }'
echo "load: $(cut -d" " -f1-3 /proc/loadavg)"
