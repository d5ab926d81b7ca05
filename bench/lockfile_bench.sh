#!/usr/bin/env bash
# audit -lockfile and diff on the benign tree's lockfile (about 1,450
# packages), from a local registry, measured against npm ci --ignore-scripts
# from the same registry in the same run:
#   cold  audit -lockfile with an empty verdict cache ÷ npm ci with an empty
#         npm cache (target ≤ 1.2)
#   warm  audit -lockfile again (target ≤ 2 s; also ÷ npm ci)
#   diff  two lockfiles 20 packages apart, warm (target ≤ 1 s; also ÷ npm ci)
#   warm again without the lockfile's hashes: each tarball fetched and its
#         verdict found by digest (no target; shows what the pins save)
# ROUNDS (3) rounds; medians, with the least and the most beside them.
# The tarballs are fetched once, with npm itself (npm cache add), into
# bench/out/benign-tarballs. BENIGN names the directory of the lockfile.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
benign="${BENIGN:-$root/../shared/quality/benign}"
bench_build
bench_workdir lockfile-bench
tarballs="$out/benign-tarballs"

if [ ! -f "$tarballs/.done" ]; then
  rm -rf "$tarballs" && mkdir -p "$tarballs"
  python3 - "$benign/package-lock.json" >"$work/specs" <<'PY'
import json, sys
for k, v in json.load(open(sys.argv[1]))["packages"].items():
    if k and "version" in v and not v.get("link"):
        print(f'{v.get("name") or k.split("node_modules/")[-1]}@{v["version"]}')
PY
  sort -u "$work/specs" | xargs -n 100 npm cache add --cache "$work/fill" --loglevel=error
  # Each tarball out of npm's content-addressed cache, by its integrity.
  python3 - "$benign/package-lock.json" "$work/fill/_cacache" "$tarballs" <<'PY'
import base64, json, os, shutil, sys
lock, cache, dest = sys.argv[1:]
for k, v in json.load(open(lock))["packages"].items():
    sri = v.get("integrity", "")
    if not k or not sri.startswith("sha512-"):
        continue
    hexd = base64.b64decode(sri[7:]).hex()
    src = os.path.join(cache, "content-v2", "sha512", hexd[:2], hexd[2:4], hexd[4:])
    name = v.get("name") or k.split("node_modules/")[-1]
    if os.path.exists(src):
        shutil.copyfile(src, os.path.join(dest, name.replace("/", "-") + "-" + v["version"] + ".tgz"))
PY
  touch "$tarballs/.done"
fi
echo "tarballs: $(ls "$tarballs" | wc -l) files, $(du -sm "$tarballs" | cut -f1) MB"

port=$(free_port)
"$tools/registry" "$port" "$tarballs" "http://127.0.0.1:$port/" >/dev/null 2>>"$work/registry.log" &
pids+=($!)
# Reading a gigabyte of tarballs takes the registry a while.
for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.5; done
up="http://127.0.0.1:$port"

# npm ci from the local registry with an empty cache.
mkdir -p "$work/npm"
cp "$benign/package.json" "$benign/package-lock.json" "$work/npm/"
# Emptied before each timed run: deleting a gigabyte of files is no part of
# either.
npm_clean() { rm -rf "$work/npm/node_modules" "$work/npmcache"; }
npm_ci() {
  (cd "$work/npm" && npm ci --ignore-scripts --legacy-peer-deps --no-audit --no-fund --loglevel=error \
    --registry "$up/" --cache "$work/npmcache")
}
audit() { QUENLATCH_HOME="$work/home" "$bin" audit -lockfile "$benign/package-lock.json" -upstream "$up" -format json; }
# The same lockfile without integrity hashes: every tarball is fetched and
# its verdict found by its digest, as for a lockfile whose hashes cannot be
# checked.
python3 - "$benign/package-lock.json" "$work/nopin/package-lock.json" <<'PY'
import json, os, sys
d = json.load(open(sys.argv[1]))
for v in d["packages"].values():
    v.pop("integrity", None)
os.makedirs(os.path.dirname(sys.argv[2]), exist_ok=True)
json.dump(d, open(sys.argv[2], "w"), indent=2)
PY
nopin() { QUENLATCH_HOME="$work/home" "$bin" audit -lockfile "$work/nopin/package-lock.json" -upstream "$up" -format json; }

# The old lockfile lacks 20 top-level packages of the new one.
python3 - "$benign/package-lock.json" "$work/old-lock.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
gone = [k for k in d["packages"] if k.startswith("node_modules/") and k.count("node_modules/") == 1][::37][:20]
for k in gone:
    del d["packages"][k]
json.dump(d, open(sys.argv[2], "w"), indent=2)
PY
diff_() { QUENLATCH_HOME="$work/home" "$bin" diff -upstream "$up" -format markdown "$work/old-lock.json" "$benign/package-lock.json"; }

# The machine is shared: npm ci and the cold audit alternate, ROUNDS times,
# and each figure is the median, with the spread beside it.
rounds="${ROUNDS:-3}"
cis=() colds=() warms=() diffs=() nopins=()
for _ in $(seq "$rounds"); do
  npm_clean
  cis+=("$(secs npm_ci)")
  [ -d "$work/npm/node_modules" ] || { echo "npm ci failed"; exit 1; }
  rm -rf "$work/home"
  colds+=("$(secs audit)")
done
audit >"$work/audit.json" 2>/dev/null || true
diff_ >"$work/diff.md" 2>/dev/null || true
for _ in $(seq "$rounds"); do
  warms+=("$(secs audit)")
  diffs+=("$(secs diff_)")
  nopins+=("$(secs nopin)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
spread() { printf '%s\n' "$@" | sort -g | awk 'NR==1{lo=$1} {hi=$1} END {printf "%.2f-%.2f", lo, hi}'; }
ci=$(median "${cis[@]}") cold=$(median "${colds[@]}") warm=$(median "${warms[@]}") dwarm=$(median "${diffs[@]}")
nwarm=$(median "${nopins[@]}")
packages=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["packages"]))' "$work/audit.json")
notchecked=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["totals"].get("not_checked", 0))' "$work/audit.json")

{
  echo "lockfile_bench $(date -u +%FT%TZ) on $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); medians of $rounds"
  echo "packages judged: $packages (not checked: $notchecked); diff: $(head -1 "$work/diff.md")"
  printf 'npm ci --ignore-scripts (reference)  %6.2f s            (%s)\n' "$ci" "$(spread "${cis[@]}")"
  printf 'audit -lockfile, cold cache          %6.2f s  %5.2fx npm ci (%s; target <= 1.2x)\n' "$cold" \
    "$(echo "$cold $ci" | awk '{print $1/$2}')" "$(spread "${colds[@]}")"
  printf 'audit -lockfile, warm cache          %6.2f s  %5.2fx npm ci (%s; target <= 2 s)\n' "$warm" \
    "$(echo "$warm $ci" | awk '{print $1/$2}')" "$(spread "${warms[@]}")"
  printf 'audit -lockfile, warm, no hashes     %6.2f s  %5.2fx npm ci (%s; every tarball fetched)\n' "$nwarm" \
    "$(echo "$nwarm $ci" | awk '{print $1/$2}')" "$(spread "${nopins[@]}")"
  printf 'diff, 20 packages, warm              %6.2f s  %5.2fx npm ci (%s; target <= 1 s)\n' "$dwarm" \
    "$(echo "$dwarm $ci" | awk '{print $1/$2}')" "$(spread "${diffs[@]}")"
} | tee "$out/lockfile_bench.txt"
