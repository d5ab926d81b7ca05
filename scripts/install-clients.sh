#!/usr/bin/env bash
# Installs the package managers the end-to-end tests drive (npm, pnpm and
# yarn 1) into PREFIX with the npm on PATH; nothing global changes. The tests
# find them through QUENLATCH_TEST_CLIENTS=PREFIX/node_modules/.bin.
# Lifecycle scripts are skipped on purpose: pnpm's launcher then stays a
# script without "#!", which `proxy wrap` has to be able to run.
set -euo pipefail
prefix=${1:?usage: install-clients.sh PREFIX}
npm install --prefix "$prefix" --ignore-scripts --no-audit --no-fund --loglevel=error \
  npm@10.9.11 pnpm@12.29.0 yarn@1.22.22 >/dev/null
