#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing
# when they are all present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libre2-dev libvectorscan-dev zlib1g-dev libzip-dev libssl-dev libcurl4-openssl-dev libboost1.81-dev
  libhiredis-dev
  libsimdjson-dev  # package documents
  libbrotli-dev  # br Content-Encoding of downloads the proxy judges
  liburing-dev  # batched file reads in the scan
  libyaml-dev  # pnpm and yarn lockfiles (docs/lockfiles.md)
  googletest libgtest-dev
  redis-server  # the shared-store tests start their own
  clang libclang-rt-14-dev  # the fuzzers
  dpkg-dev libbz2-dev  # the portable binary (scripts/release.sh)
  debootstrap curl  # its tests in a clean root (scripts/test-release.sh)
  chromium chromium-driver prometheus  # the operator's page in a browser; promtool checks /metrics
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The end-to-end tests drive npm; any node and npm already on PATH will do.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
