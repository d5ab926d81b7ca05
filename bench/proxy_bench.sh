#!/usr/bin/env bash
# The proxy's cost to a real `npm install`, against installing directly
# from the same local registry, in the same run; pass-through throughput
# with wrk; peak memory under 16 concurrent 10 MiB interceptions.
#
#   bash bench/proxy_bench.sh [install|passthrough|memory]...   (default: all three)
#
# Everything runs on 127.0.0.1: a benchmark registry serving real tarballs
# (bench/make_tarballs.sh), the proxy in front of it, and npm with its
# cache emptied before each install.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
bench_build
registry="$tools/registry"
bash "$root/bench/make_tarballs.sh"

parts="${*:-install passthrough memory}"
want() { [[ " $parts " == *" $1 "* ]]; }
bench_workdir proxy-bench

# The same registry twice: once under the name npm gives the proxy, once
# under its own address for direct installs.
start_registry R "http://registry.test/"
start_registry D ""
# The set holds packages the standard rules refuse (which, for one): a 403
# ends npm's install early, and a failed install would be timed. With a
# threshold no score reaches, every tarball is still judged (scanned cold,
# from the cache warm) and none is refused.
start_proxy P proxy "$R" -threshold 1000
proxy_pid=${pids[-1]}
# The proxy's processor time so far, user and system, in clock ticks.
proxy_ticks() { awk '{print $14 + $15}' "/proc/$proxy_pid/stat"; }

# A project that depends on every package of the set.
mkdir -p "$work/project"
python3 - "$work/packages.txt" "$work/project/package.json" <<'PY'
import json, sys
deps = {}
for line in open(sys.argv[1]):
    name, _, version = line.strip().rpartition("@")
    deps[name] = version
json.dump({"name": "bench", "version": "1.0.0", "private": True, "dependencies": deps}, open(sys.argv[2], "w"))
PY
npmrc_env=(HOME="$work/home" npm_config_userconfig="$work/home/.npmrc" npm_config_audit=false
  npm_config_fund=false npm_config_update_notifier=false NO_PROXY= no_proxy=)
mkdir -p "$work/home"
install() {  # install [proxy]: one npm install with an empty npm cache
  rm -rf "$work/project/node_modules" "$work/project/package-lock.json" "$work/npm-cache"
  local args=(install --ignore-scripts --no-package-lock --registry "http://127.0.0.1:$D/")
  [ "${1:-}" = proxy ] && args=(install --ignore-scripts --no-package-lock --registry "http://registry.test/"
    --proxy "http://127.0.0.1:$P")
  local s e
  s=$(date +%s.%N)
  if ! (cd "$work/project" && env "${npmrc_env[@]}" npm_config_cache="$work/npm-cache" npm "${args[@]}" \
    >"$work/npm.log" 2>&1); then
    echo "npm install ${1:-direct} failed:" >&2
    tail -5 "$work/npm.log" >&2
    return 1
  fi
  e=$(date +%s.%N)
  echo "$s $e" | awk '{print $2-$1}'
}
min() { printf '%s\n' "$@" | sort -g | head -1; }

n=$(wc -l <"$work/packages.txt")
if want install; then
direct=(); cold=(); warm=(); cold_cpu=(); warm_cpu=()
for _ in 1 2 3; do
  direct+=("$(install)")
  rm -rf "$work/proxy/.quenlatch/cache"/*
  c0=$(proxy_ticks)
  cold+=("$(install proxy)")
  c1=$(proxy_ticks)
  warm+=("$(install proxy)")
  c2=$(proxy_ticks)
  cold_cpu+=($((c1 - c0))); warm_cpu+=($((c2 - c1)))
done
t_direct=$(min "${direct[@]}"); t_cold=$(min "${cold[@]}"); t_warm=$(min "${warm[@]}")
echo "npm install of $n packages (best of 3, npm cache empty each time; load: $(cut -d' ' -f1-3 /proc/loadavg))"
awk -v d="$t_direct" -v c="$t_cold" -v w="$t_warm" 'BEGIN {
  printf "  direct                      %6.2f s\n", d
  printf "  through the proxy, cold     %6.2f s   ratio %.2f (target <= 1.10)\n", c, c / d
  printf "  through the proxy, warm     %6.2f s   ratio %.2f (target <= 1.03)\n", w, w / d
}'
awk -v c="$(min "${cold_cpu[@]}")" -v w="$(min "${warm_cpu[@]}")" -v hz="$(getconf CLK_TCK)" -v n="$n" 'BEGIN {
  printf "  the proxy'"'"'s processor time per install: cold %.2f s (%.1f ms per tarball), warm %.2f s (%.1f ms per tarball)\n", c / hz, 1000 * c / hz / n, w / hz, 1000 * w / hz / n
}'
fi

# Pass-through of a package document.
if want passthrough; then
doc=$(head -1 "$work/packages.txt" | sed 's/@[^@]*$//')
rps() { wrk -t2 -c16 -d10s "$1" | awk '/Requests\/sec/ {print $2}'; }
r_direct=$(rps "http://127.0.0.1:$R/$doc")
r_proxy=$(rps "http://127.0.0.1:$P/$doc")
awk -v d="$r_direct" -v p="$r_proxy" 'BEGIN {
  printf "package document, wrk 16 connections: direct %.0f req/s, through the proxy %.0f req/s, ratio %.2f (target >= 0.80)\n", d, p, p / d
}'
fi

# 16 interceptions of 10 MiB tarballs at once; the cache is off so that
# every one is unpacked and scanned.
if want memory; then
mkdir -p "$work/big"
python3 - "$work/big" <<'PY'
import io, json, os, random, sys, tarfile
for k in range(16):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as t:
        def add(name, data):
            info = tarfile.TarInfo(name); info.size = len(data); t.addfile(info, io.BytesIO(data))
        add("package/package.json", json.dumps({"name": "big%d" % k, "version": "1.0.0"}).encode())
        for i in range(10):
            add("package/blob%d.bin" % i, random.Random(k * 100 + i).randbytes(1 << 20))
    open(os.path.join(sys.argv[1], "big%d-1.0.0.tgz" % k), "wb").write(buf.getvalue())
PY
R2=$(free_port)
"$registry" "$R2" "$work/big" "http://registry.test/" >/dev/null 2>&1 &
pids+=($!)
wait_port "$R2"
P2=$(free_port)
mkdir -p "$work/proxy2" && echo "{\"workers\": ${BENCH_WORKERS:-0}, \"cache\": {\"enabled\": false, \"ttl\": \"0\"}}" >"$work/proxy2/config.json"
mkdir -p "$work/proxy2/.quenlatch" && mv "$work/proxy2/config.json" "$work/proxy2/.quenlatch/"
(cd "$work/proxy2" && exec "$bin" proxy start -port "$P2" -upstream "http://127.0.0.1:$R2" 2>/dev/null) &
p2=$!
pids+=($p2)
wait_port "$P2"
base_kb=$(awk '/VmHWM/ {print $2}' /proc/$p2/status)
for k in $(seq 0 15); do
  curl -s -o /dev/null "http://127.0.0.1:$P2/big$k/-/big$k-1.0.0.tgz" &
done
wait $(jobs -p | tail -16) 2>/dev/null || true
peak_kb=$(awk '/VmHWM/ {print $2}' /proc/$p2/status)
bodies_kb=$(du -sk "$work/big" | awk '{print $1}')
awk -v b="$base_kb" -v p="$peak_kb" -v s="$bodies_kb" 'BEGIN {
  printf "16 concurrent 10 MiB interceptions: peak RSS %.0f MiB (idle %.0f MiB), bodies %.0f MiB, ratio (peak - idle) / bodies %.2f (target <= 1.50)\n", p / 1024, b / 1024, s / 1024, (p - b) / s
}'
fi
