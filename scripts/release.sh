#!/usr/bin/env bash
# Builds the release artifacts into OUT_DIR (default dist/):
#   quenlatch-VERSION-linux-x64        the portable binary (needs glibc alone)
#   quenlatch_VERSION_amd64.deb        the Debian package
#   quenlatch-VERSION.tgz              the npm package (a launcher)
#   quenlatch-linux-x64-VERSION.tgz    the npm package holding the binary
#   SHA256SUMS
# The portable binary links the objects of the normal build tree (build/, or
# QUENLATCH_BUILD_DIR) against static archives, so after a build it costs a
# link; the first run also builds static libcurl, libzip and simdjson from Debian's
# sources (scripts/portable-deps.sh) into build/portable-deps, or
# QUENLATCH_PORTABLE_DEPS. Needs npm for the npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(realpath -m "${1:-dist}")
build=${QUENLATCH_BUILD_DIR:-build}
deps=${QUENLATCH_PORTABLE_DEPS:-$build/portable-deps}
jobs=$(nproc)

bash scripts/portable-deps.sh "$deps"
# Only the new setting: the tree keeps its compiler, launcher and build type,
# so that none of its objects is rebuilt.
cmake -S . -B "$build" -G Ninja -DQUENLATCH_PORTABLE_PREFIX="$(realpath "$deps/prefix")" >/dev/null
cmake --build "$build" --target quenlatch_portable -j "$jobs"
bin="$build/quenlatch_portable"

# Whatever is still linked dynamically must be part of the C library.
others=$(ldd "$bin" | awk '{print $1}' |
  grep -Ev '^(linux-vdso\.so\.1|/lib64/ld-linux-x86-64\.so\.2|lib(c|m|pthread|dl|rt)\.so\.[0-9]+)$' || true)
if [ -n "$others" ]; then
  echo "release: the portable binary still needs shared libraries beyond glibc:" $others >&2
  exit 1
fi
glibc=$(objdump -T "$bin" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)

version=$("$bin" version | awk '{print $2}')
rm -rf "$out"
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

install -m 0755 "$bin" "$out/quenlatch-$version-linux-x64"
bash packaging/copyright.sh >"$stage/copyright"
bash packaging/manpage.sh "$bin" "$version" >"$stage/quenlatch.1"
bash packaging/deb/build.sh "$bin" "$version" "$stage/quenlatch.1" "$stage/copyright" "$out" >/dev/null
node packaging/npm/stage.js "$stage/npm" "$version" "$bin" "$stage/copyright"
for pkg in linux-x64 quenlatch; do
  (cd "$stage/npm/$pkg" && npm pack --silent --pack-destination "$out" >/dev/null)
done
(cd "$out" && sha256sum -- * >SHA256SUMS)

echo "release: $("$bin" version), for glibc $glibc or later, in $out:"
(cd "$out" && ls -l --time-style=+ -- * | awk '{printf "  %10d  %s\n", $5, $NF}')
