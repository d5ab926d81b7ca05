#!/usr/bin/env bash
# Packs real npm packages into DIR (default bench/out/tarballs), offline:
# every package installed with npm itself, through `npm pack`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/bench/out/tarballs}"
[ -f "$dir/.done" ] && exit 0
rm -rf "$dir"
mkdir -p "$dir"
src="$(npm root -g)/npm/node_modules"
for pkg in "$src"/* "$src"/@*/*; do
  [ -f "$pkg/package.json" ] || continue
  (cd "$dir" && npm pack --silent --ignore-scripts "$pkg" >/dev/null 2>&1) || true
done
touch "$dir/.done"
