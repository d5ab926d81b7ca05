#!/usr/bin/env bash
# Installs what is missing, builds, and scans a package directory:
#   bash scripts/scan.sh <path> [flags]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" >/dev/null
exec "$root/build/quenlatch" scan "$@"
