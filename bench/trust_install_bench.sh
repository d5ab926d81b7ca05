#!/usr/bin/env bash
# npm install of the benign tree's lockfile (about 1,400 packages) with the
# registry 40 ms away, straight from it against through the proxy with the
# trust policy on (-min-age 72h), in one run, as ratios:
#   direct        npm install from the registry
#   proxy, cold   through a proxy that has seen none of it (which warms it)
#   proxy, warm   through the same proxy again: its package documents and
#                 verdicts kept
# Every npm run starts with an empty npm cache and no node_modules. npm
# fetches each package's document as well as its tarball, even with the
# lockfile. RESOLVE=1 adds the same three without the lockfile (npm resolves
# every range from the documents).
#
# The distance is simulated in user space by default: the benchmark
# registry holds every answer back DELAY_MS (default 40) before sending it,
# which costs each request one round trip as a link that far away would
# (opening a connection costs none). NETEM=1 uses the kernel instead, where
# sch_netem is available: the registry runs in a network namespace of its
# own behind a veth pair whose two ends each delay DELAY_MS/2.
#
# The registry's documents say max-age=MAX_AGE (default 300, the public
# registry's): the warm run finds them fresh only if the cold one ended
# less than that before; on a loaded machine where one install takes
# longer, MAX_AGE=3600 keeps the metadata warm (else the proxy asks again
# with each document's ETag).
#
# The tarballs come from bench/lockfile_bench.sh (bench/out/benign-tarballs;
# TARBALLS=dir names another copy). BENIGN names the lockfile's directory.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
benign="${BENIGN:-$root/../shared/quality/benign}"
tarballs="${TARBALLS:-$out/benign-tarballs}"
delay_ms="${DELAY_MS:-40}"
max_age="${MAX_AGE:-300}"
[ -f "$tarballs/.done" ] || { echo "no tarballs in $tarballs: run bench/lockfile_bench.sh first" >&2; exit 1; }
if [ -n "${BIN:-}" ]; then bin=$(realpath "$BIN"); tools=$(dirname "$bin")/bench; else bench_build; fi
bench_workdir trust-install-bench

host=127.0.0.1
registry_delay=$delay_ms
netns=""
if [ "${NETEM:-0}" = 1 ]; then
  netns="qlb$$"
  half=$((delay_ms / 2))
  cleanup_netns() { ip netns del "$netns" 2>/dev/null || true; ip link del "${netns}a" 2>/dev/null || true; bench_cleanup; }
  trap cleanup_netns EXIT
  ip netns add "$netns"
  ip link add "${netns}a" type veth peer name "${netns}b"
  ip link set "${netns}b" netns "$netns"
  ip addr add 10.213.0.1/24 dev "${netns}a" && ip link set "${netns}a" up
  ip netns exec "$netns" sh -c "ip addr add 10.213.0.2/24 dev ${netns}b && ip link set ${netns}b up && ip link set lo up"
  tc qdisc add dev "${netns}a" root netem delay "${half}ms" &&
    ip netns exec "$netns" tc qdisc add dev "${netns}b" root netem delay "${half}ms" ||
    { echo "netem is not available here: run without NETEM=1" >&2; exit 1; }
  host=10.213.0.2
  registry_delay=0
fi

port=$(free_port)
up="http://$host:$port"
${netns:+ip netns exec "$netns"} "$tools/registry" "$port" "$tarballs" "$up/" "$registry_delay" "$max_age" \
  >/dev/null 2>"$work/registry.log" &
pids+=($!)
# Reading a gigabyte of tarballs takes the registry a while.
for _ in $(seq 600); do (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && break; sleep 0.5; done

P=$(free_port)
mkdir -p "$work/proxy"
(cd "$work/proxy" && exec "$bin" proxy start -port "$P" -upstream "$up" -min-age 72h >/dev/null 2>"$work/proxy.log") &
pids+=($!)
wait_port "$P"

mkdir -p "$work/lockfile" "$work/resolve"
cp "$benign/package.json" "$work/lockfile/"
cp "$benign/package.json" "$work/resolve/"
# What a run leaves is moved aside, not deleted, so that deleting it does
# not count towards the next run; $work goes at the end.
prepare() {  # prepare KIND
  mkdir -p "$work/trash"
  local aside
  aside=$(mktemp -d "$work/trash/XXXXXX")
  [ -d "$work/$1/node_modules" ] && mv "$work/$1/node_modules" "$aside/"
  [ -d "$work/npmcache" ] && mv "$work/npmcache" "$aside/"
  # npm writes the lockfile back with the registry it used in "resolved".
  if [ "$1" = lockfile ]; then cp "$benign/package-lock.json" "$work/lockfile/"; else rm -f "$work/resolve/package-lock.json"; fi
}
install() {  # install KIND REGISTRY
  (cd "$work/$1" && npm install --ignore-scripts --legacy-peer-deps --no-audit --no-fund --loglevel=error \
    --registry "$2/" --cache "$work/npmcache")
}
documents() { grep -c '^document ' "$work/registry.log" || true; }

declare -A took
measure() {  # measure NAME KIND REGISTRY
  local t
  prepare "$2"
  t=$(secs install "$2" "$3")
  [ -d "$work/$2/node_modules" ] || { echo "npm install ($1) failed" >&2; exit 1; }
  took[$1]=$t
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
kinds=(lockfile)
[ "${RESOLVE:-0}" = 1 ] && kinds+=(resolve)
for k in "${kinds[@]}"; do
  before=$(documents)
  measure "$k direct" "$k" "$up"
  measure "$k cold" "$k" "http://127.0.0.1:$P"
  measure "$k warm" "$k" "http://127.0.0.1:$P"
  took[$k documents]=$(( $(documents) - before ))
done

{
  echo "trust_install_bench $(date -u +%FT%TZ) on $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -n "$netns" ]; then echo -n "registry ${delay_ms} ms away by netem"; else echo -n "registry ${delay_ms} ms away, each answer held back"; fi
  echo ", documents max-age=$max_age"
  for k in "${kinds[@]}"; do
    d=${took[$k direct]} c=${took[$k cold]} w=${took[$k warm]}
    echo "$k: $(ls "$tarballs" | wc -l) tarballs; the registry served ${took[$k documents]} package documents in the three runs"
    printf '  direct %7.2f s   proxy cold %7.2f s (direct / cold %s)   proxy warm %7.2f s (direct / warm %s; target > 1)\n' \
      "$d" "$c" "$(ratio "$d" "$c")" "$w" "$(ratio "$d" "$w")"
  done
} | tee "$out/trust_install_bench.txt"
