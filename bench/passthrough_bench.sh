#!/usr/bin/env bash
# Pass-through of a package document (about 30 KB) from an origin on
# 127.0.0.1: fetched directly, through quenlatch's proxy, and through nginx
# as a reverse proxy with upstream keepalive (the reference), with wrk at
# 16, 64 and 256 connections. The three are measured one after another at
# each connection count, in one run; the ratios compare them.
#
#   bash bench/passthrough_bench.sh [SECONDS per measurement, default 8]
#
# BIN=path/to/quenlatch uses an existing build instead of building one.
# ROUNDS=N (default 1) measures each N times, in turns whose order rotates,
# and keeps each one's best throughput and best p99: on a shared machine
# one measurement may fall on a moment another job took the cores.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
seconds="${1:-8}"
rounds="${ROUNDS:-1}"
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
command -v nginx >/dev/null || apt-get install -y -qq nginx-light >/dev/null
if [ -n "${BIN:-}" ]; then bin=$(realpath "$BIN"); else bench_build; fi

work=$(mktemp -d /tmp/passthrough-bench-XXXXXX)
chmod 755 "$work"  # nginx workers may run as another user
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  [ -f "$work/origin/nginx.pid" ] && kill -QUIT "$(cat "$work/origin/nginx.pid")" 2>/dev/null || true
  [ -f "$work/front/nginx.pid" ] && kill -QUIT "$(cat "$work/front/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

# A package document of about 30 KB: many versions of one package.
mkdir -p "$work/docs"
python3 - "$work/docs/bench-doc" <<'PY'
import json, sys
versions = {}
for i in range(100):
    v = "1.%d.0" % i
    versions[v] = {"name": "bench-doc", "version": v, "description": "a package document for benchmarks",
                   "dependencies": {"dep-%d" % k: "^%d.0.0" % k for k in range(3)},
                   "dist": {"tarball": "http://127.0.0.1/bench-doc/-/bench-doc-%s.tgz" % v,
                            "shasum": "%040x" % (i * 7919)}}
doc = {"name": "bench-doc", "dist-tags": {"latest": "1.99.0"}, "versions": versions}
open(sys.argv[1], "w").write(json.dumps(doc))
PY

# nginx twice: the origin serving the document, and the reference proxy.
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
nginx_conf "$work/origin" "server { listen 127.0.0.1:$O; root $work/docs; keepalive_requests 100000; }"
N=$(free_port)
nginx_conf "$work/front" "upstream origin { server 127.0.0.1:$O; keepalive 256; }
  server { listen 127.0.0.1:$N; keepalive_requests 100000;
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
P=$(free_port)
mkdir -p "$work/proxy"
# In a session of its own, as each nginx daemon is: where the kernel shares
# the processor between sessions first (autogroup), a proxy left in wrk's
# session would get half of one share while nginx gets a whole one, and
# its tail latency would measure that rather than the relay.
(cd "$work/proxy" && exec setsid "$bin" proxy start -port "$P" -upstream "http://127.0.0.1:$O" 2>"$work/proxy.log") &
pids+=($!)
wait_port "$O"
wait_port "$N"
wait_port "$P"
for u in "$O" "$N" "$P"; do
  [ "$(curl -s "http://127.0.0.1:$u/bench-doc" | cmp - "$work/docs/bench-doc" && echo ok)" = ok ] ||
    { echo "port $u does not serve the document" >&2; exit 1; }
done
echo "document: $(wc -c <"$work/docs/bench-doc") bytes; wrk -t2 for ${seconds}s per measurement, best of $rounds"

measure() {  # measure PORT CONNECTIONS: "req/s p99-ms"
  wrk -t2 -c"$2" -d"${seconds}s" --latency "http://127.0.0.1:$1/bench-doc" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ {r = $2} /^ +99%/ {p = ms($2)} END {printf "%s %.2f\n", r, p}'
}
printf '%-6s %12s %12s %12s %10s %10s %12s %12s\n' conns direct nginx quenlatch "q/nginx" "q/direct" "p99 nginx" "p99 q"
for c in 16 64 256; do
  wrk -t2 -c"$c" -d1s "http://127.0.0.1:$P/bench-doc" >/dev/null  # warm the proxy's connections
  wrk -t2 -c"$c" -d1s "http://127.0.0.1:$N/bench-doc" >/dev/null
  ports=("$O" "$N" "$P")
  rps=(0 0 0)
  p99=(1e9 1e9 1e9)
  for ((r = 0; r < rounds; r++)); do
    for k in 0 1 2; do
      i=$(((k + r) % 3))
      read -r x y < <(measure "${ports[$i]}" "$c")
      rps[$i]=$(awk -v a="${rps[$i]}" -v b="$x" 'BEGIN {print (b > a ? b : a)}')
      p99[$i]=$(awk -v a="${p99[$i]}" -v b="$y" 'BEGIN {print (b < a ? b : a)}')
    done
  done
  rd=${rps[0]} rn=${rps[1]} rq=${rps[2]} pn=${p99[1]} pq=${p99[2]}
  awk -v c="$c" -v rd="$rd" -v rn="$rn" -v rq="$rq" -v pn="$pn" -v pq="$pq" 'BEGIN {
    printf "%-6d %12.0f %12.0f %12.0f %10.2f %10.2f %10.2fms %10.2fms\n", c, rd, rn, rq, rq / rn, rq / rd, pn, pq }'
done
echo "targets: quenlatch/nginx >= 1.00 at each count, p99 <= nginx's"
echo "load: $(cut -d" " -f1-3 /proc/loadavg)"
