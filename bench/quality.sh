#!/usr/bin/env bash
# Verdict quality and time per detection profile: audit of a benign tree,
# scan of each labelled example.
# Usage: bench/quality.sh [BENIGN_DIR] [-- extra options of quality.py]
# BENIGN_DIR holds (or receives) the benign reference tree; it is built with
# the quality data's build.sh when it has no node_modules yet.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
quality="${QUALITY_DIR:-$here/../../shared/quality}"
benign="${1:-${TMPDIR:-/tmp}/quenlatch-benign}"
shift || true
[ "${1:-}" = "--" ] && shift
if [ ! -d "$benign/node_modules" ]; then
  bash "$quality/benign/build.sh" "$benign"
fi
bin="${QUENLATCH:-$here/../build/quenlatch}"
[ -x "$bin" ] || cmake --build "$here/../build" -j2 --target quenlatch
exec python3 "$here/quality.py" --binary "$bin" --benign "$benign" --labelled "$quality/labelled" "$@"
