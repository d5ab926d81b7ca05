#!/usr/bin/env bash
# Verdict quality and time per detection profile: audit of a benign tree,
# scan of each labelled example, of each real malicious package (unpacked
# into a temporary directory under /tmp for the run only) and of each
# package whose install scripts legitimately download, build or run.
# Usage: bench/quality.sh [BENIGN_DIR [BENIGN_INSTALL_DIR]] [-- extra options of quality.py]
# BENIGN_DIR holds (or receives) the benign reference tree, BENIGN_INSTALL_DIR
# the install-time packages; each is built with the quality data's build.sh
# when missing (the second needs the npm registry).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
quality="${QUALITY_DIR:-$here/../../shared/quality}"
benign="${TMPDIR:-/tmp}/quenlatch-benign"
install="${TMPDIR:-/tmp}/quenlatch-benign-install"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then benign="$1"; shift; fi
if [ $# -gt 0 ] && [ "$1" != "--" ]; then install="$1"; shift; fi
[ "${1:-}" = "--" ] && shift
if [ ! -d "$benign/node_modules" ]; then
  bash "$quality/benign/build.sh" "$benign"
fi
if [ ! -f "$install/versions.txt" ]; then
  bash "$quality/benign-install/build.sh" "$install"
fi
bin="${QUENLATCH:-$here/../build/quenlatch}"
[ -x "$bin" ] || cmake --build "$here/../build" -j2 --target quenlatch
exec python3 "$here/quality.py" --binary "$bin" --benign "$benign" --labelled "$quality/labelled" \
  --malicious "$quality/malicious" --benign-install "$install" "$@"
