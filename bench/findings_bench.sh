#!/usr/bin/env bash
# What explaining a verdict costs, in one run on one real installed project:
#
#   1. scan of its node_modules with -format json (findings located) against
#      the same scan without (the report alone): target ratio <= 1.10;
#   2. audit of the project (one verdict per package, one worker pool)
#      against scan of the same files: target ratio <= 1.2. The scan walks a
#      hard-linked mirror of node_modules in which nested node_modules
#      directories are renamed, so that it reads what audit reads.
#
#   bash bench/findings_bench.sh [PROJECT]     (default /work/benign)
#
# Seconds are the best of ROUNDS (default 3) with a warm page cache, the
# programs' runs interleaved. BIN=path/to/quenlatch uses an existing build.
# The two scans are also compared by the processor time they take (the
# least of the rounds), which a busy machine disturbs far less than it
# does the wall clock: user and system time together, and user time alone,
# where locating runs (the reads' system time is the same for both).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
mkdir -p "$out"
project="${1:-/work/benign}"
[ -d "$project/node_modules" ] || { echo "no $project/node_modules" >&2; exit 1; }

bin="${BIN:-}"
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLATCH_BENCH=ON \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build-bench" --target quenlatch >/dev/null
  bin="$root/build-bench/quenlatch"
fi

mirror="$out/audit-mirror"
rm -rf "$mirror"
mkdir -p "$mirror"
cp -al "$project/node_modules" "$mirror/pkgs"
find "$mirror/pkgs" -depth -type d -name node_modules -execdir mv {} nm_nested \;


# "wall user+system user" seconds of one run of "$@"
timed() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{print $1, $2 + $3, $2}'
}

tree="$project/node_modules/."
echo "project: $project ($(ls "$project/node_modules" | wc -l) top-level entries)"
"$bin" scan "$tree" >/dev/null  # warm the page cache
"$bin" audit "$project" >/dev/null

plain=() json=() audit=() same=() plainCpu=() jsonCpu=() plainUser=() jsonUser=()
for _ in $(seq "${ROUNDS:-3}"); do
  read -r w c u < <(timed "$bin" scan "$tree")
  plain+=("$w") plainCpu+=("$c") plainUser+=("$u")
  read -r w c u < <(timed "$bin" scan -format json "$tree")
  json+=("$w") jsonCpu+=("$c") jsonUser+=("$u")
  audit+=("$(secs "$bin" audit "$project")")
  same+=("$(secs "$bin" scan "$mirror/pkgs")")
done
p=$(minof "${plain[@]}") j=$(minof "${json[@]}") a=$(minof "${audit[@]}") s=$(minof "${same[@]}")
pc=$(minof "${plainCpu[@]}") jc=$(minof "${jsonCpu[@]}")
pu=$(minof "${plainUser[@]}") ju=$(minof "${jsonUser[@]}")
findings=$("$bin" scan -format json "$tree" | grep -c '"excerpt"' || true)
packages=$("$bin" audit -format json "$project" | grep -c '"report_id"' || true)
echo "scan                 ${p}s"
echo "scan -format json    ${j}s  ($findings findings kept)"
echo "  ratio json/plain   $(echo "$j $p" | awk '{printf "%.3f", $1 / $2}')   (target <= 1.10)"
echo "  processor time     ${pc}s plain, ${jc}s json: ratio $(echo "$jc $pc" | awk '{printf "%.3f", $1 / $2}')"
echo "  user time          ${pu}s plain, ${ju}s json: ratio $(echo "$ju $pu" | awk '{printf "%.3f", $1 / $2}')"
echo "audit                ${a}s  ($packages packages)"
echo "scan of same files   ${s}s"
echo "  ratio audit/scan   $(echo "$a $s" | awk '{printf "%.3f", $1 / $2}')   (target <= 1.2)"
rm -rf "$mirror"
