#!/usr/bin/env bash
# Scan throughput against ripgrep and against the cost of just reading the
# files, all in one run on the same tree.
#
#   bash bench/scan_bench.sh [TREE]
#
# Without TREE a deterministic synthetic tree is generated under bench/out/.
# A TREE named node_modules (an installed tree) is scanned as TREE/. so that
# the scan enters it. Reports seconds (best of ROUNDS, default 3, warm page
# cache, the runs of all programs interleaved), the ratios the targets are
# stated in, and the peak memory of the scans. BIN=path/to/quenlatch uses an
# existing build; on a loaded machine more ROUNDS give steadier minimums.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
mkdir -p "$out"

command -v rg >/dev/null || { apt-get install -y -qq ripgrep >/dev/null; }
bin="${BIN:-}"
floor="$out/read_floor"
g++ -O2 -o "$floor" "$root/bench/read_floor.cpp" -lpthread
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLATCH_BENCH=ON \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build-bench" --target quenlatch >/dev/null
  bin="$root/build-bench/quenlatch"
fi

tree="${1:-$out/tree}"
if [ -z "${1:-}" ] && [ ! -f "$tree/.done" ]; then
  rm -rf "$tree"
  python3 "$root/bench/gen_tree.py" "$tree" 30000 1
  touch "$tree/.done"
fi
[ "$(basename "$tree")" = node_modules ] && tree="$tree/."

# The files a scan reads, for the floor program.
find "$tree" \( -name node_modules -o -name .git -o -name .quenlatch \) -prune -o -type f -size -1025k \
  \( -iname '*.js' -o -iname '*.mjs' -o -iname '*.cjs' -o -iname '*.ts' -o -iname '*.tsx' -o -iname '*.json' \
     -o -iname '*.sh' -o -iname '*.bash' -o -iname '*.py' \) -print >"$out/files.txt"
echo "tree: $tree: $(wc -l <"$out/files.txt") files, $(xargs -a "$out/files.txt" -d '\n' cat | wc -c) bytes"

patterns=(
  'curl\s.*\|.*\s?(?:ba)?sh' 'wget\s.*\|.*\s?(?:ba)?sh' '\beval\s*\(' 'new\s+Function\s*\('
  '\bfetch\s*\(' '\baxios\b' 'XMLHttpRequest' "https?://[^\\s\"'\\)]+" "require\\(['\"]https?"
  "require\\(['\"]net['\"]" 'process\.env' 'os\.environ' '\bgetenv\s*\(' '\$ENV\{'
  '[A-Za-z0-9+/]{40,}={0,2}' '\bexec\s*\(' '\bspawn\s*\(' 'child_process'
)
rg_args=(-l -j1 --no-ignore --hidden --no-messages -g '!node_modules' -g '!.git' -g '!.quenlatch')
for e in js mjs cjs ts tsx json sh bash py; do rg_args+=(--iglob "*.$e"); done
for p in "${patterns[@]}"; do rg_args+=(-e "$p"); done

peak_kb() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }

"$floor" 1 <"$out/files.txt" 2>/dev/null  # warm the page cache
f1=(); f2=(); rg1=(); q1=(); qd=(); qp=()
for _ in $(seq "${ROUNDS:-3}"); do  # one round runs every program once, so load changes hit them alike
  f1+=("$(secs sh -c "'$floor' 1 <'$out/files.txt'")")
  f2+=("$(secs sh -c "'$floor' 2 <'$out/files.txt'")")
  rg1+=("$(secs rg "${rg_args[@]}" "$tree")")
  q1+=("$(secs "$bin" scan -workers 1 "$tree")")
  qd+=("$(secs "$bin" scan "$tree")")
  qp+=("$(secs env QUENLATCH_NO_URING=1 "$bin" scan "$tree")")  # plain reads, no io_uring batches
done
t_floor1=$(minof "${f1[@]}"); t_floor2=$(minof "${f2[@]}"); t_rg=$(minof "${rg1[@]}")
t_q1=$(minof "${q1[@]}"); t_qd=$(minof "${qd[@]}"); t_qp=$(minof "${qp[@]}")
m_q1=$(peak_kb "$bin" scan -workers 1 "$tree")
m_qd=$(peak_kb "$bin" scan "$tree")

printf 'read floor, 1 thread     %8.3f s\n' "$t_floor1"
printf 'read floor, 2 threads    %8.3f s\n' "$t_floor2"
printf 'rg -l -j1                %8.3f s\n' "$t_rg"
printf 'quenlatch -workers 1     %8.3f s   peak %d KiB\n' "$t_q1" "$m_q1"
printf 'quenlatch (default)      %8.3f s   peak %d KiB\n' "$t_qd" "$m_qd"
printf 'quenlatch, plain reads   %8.3f s\n' "$t_qp"
awk -v a="$t_q1" -v b="$t_rg" -v c="$t_qd" -v d="$t_floor2" -v e="$t_floor1" -v f="$t_qp" 'BEGIN {
  printf "ratio quenlatch -workers 1 / rg -l -j1:        %.2f (target <= 0.80)\n", a / b
  printf "ratio quenlatch -workers 1 / 1-thread floor:   %.2f\n", a / e
  printf "ratio quenlatch default / 2-thread read floor: %.2f (target <= 1.50)\n", c / d
  printf "ratio quenlatch default / plain reads:         %.2f\n", c / f
}'
