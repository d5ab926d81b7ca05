#!/usr/bin/env bash
# Builds static libcurl, libzip and simdjson for the portable binary into DIR/prefix
# (default build/portable-deps), from Debian's own source packages.
#
# Debian ships every other library the program links as a static archive.
# libcurl's archive is built with Kerberos, LDAP, libssh2, librtmp, libpsl,
# libidn2, nghttp2, brotli and zstd, none of which has an archive of its own;
# libzip ships no archive at all. The program asks curl for HTTP/1.1 over
# plain TCP or TLS and nothing more, so curl is built for HTTP and HTTPS
# with OpenSSL and zlib only; libzip with the codecs Debian enables (zlib,
# bzip2, OpenSSL for encrypted entries). Both are the exact Debian versions
# whose headers the normal build compiles against (with Debian's patches),
# so the objects of that build link against them unchanged.
#
# Does nothing when DIR already holds a build of those versions.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$(realpath -m "${1:-build/portable-deps}")
prefix="$dir/prefix"

installed() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
curl_version=$(installed libcurl4-openssl-dev)
zip_version=$(installed libzip-dev)
simdjson_version=$(installed libsimdjson-dev)
[ -n "$curl_version" ] && [ -n "$zip_version" ] && [ -n "$simdjson_version" ] || {
  echo "portable-deps: libcurl4-openssl-dev, libzip-dev and libsimdjson-dev must be installed (scripts/install-deps.sh)" >&2
  exit 1
}
# A binary package's version may carry a rebuild suffix (+b1) the source lacks.
curl_source=${curl_version%+b[0-9]*}
zip_source=${zip_version%+b[0-9]*}
simdjson_source=${simdjson_version%+b[0-9]*}
# The recipe below is part of what was built.
stamp="curl $curl_source, libzip $zip_source, simdjson $simdjson_source, $(sha256sum "$0" | cut -c1-16)"
if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$stamp" ]; then
  exit 0
fi

for tool in dpkg-source cc; do
  command -v "$tool" >/dev/null || { echo "portable-deps: $tool is missing (apt-get install dpkg-dev build-essential)" >&2; exit 1; }
done

rm -rf "$dir"
mkdir -p "$dir/apt/lists/partial" "$dir/src" "$prefix"
# apt fetches the sources through a list of its own, so that the system's
# sources need no deb-src lines; the Release files it checks are signed as
# for any package.
cat >"$dir/apt/sources.list" <<'EOF'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
EOF
apt_opts=(-o "Dir::Etc::SourceList=$dir/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$dir/apt/lists" -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -qq
# The archive keeps only the newest security update of a package: when the
# installed one is older, the newest source of the same upstream release
# has the same headers.
fetch() {  # source package, version
  (cd "$dir/src" && apt-get "${apt_opts[@]}" source --download-only -qq "$1=$2" 2>/dev/null) && return
  (cd "$dir/src" && apt-get "${apt_opts[@]}" source --download-only -qq "$1")
  local got
  got=$(sed -n 's/^Version: //p' "$dir/src/$1"_*.dsc)
  [ "${got%%-*}" = "${2%%-*}" ] || {
    echo "portable-deps: $1 $2 is installed, the archive has $got: upgrade the -dev package first" >&2
    exit 1
  }
}
fetch curl "$curl_source"
fetch libzip "$zip_source"
fetch simdjson "$simdjson_source"
# apt checked each file against the signed index; dpkg-source has no keyring
# to check the uploaders' signatures again and would only say so.
(cd "$dir/src" && dpkg-source -x -q curl_*.dsc curl && dpkg-source -x -q libzip_*.dsc libzip &&
  dpkg-source -x -q simdjson_*.dsc simdjson) >"$dir/sources.log" 2>&1 ||
  { cat "$dir/sources.log" >&2; exit 1; }

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF "${launcher[@]}")
jobs=$(nproc)

cmake -S "$dir/src/curl" -B "$dir/build-curl" "${common[@]}" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=ON -DCURL_USE_OPENSSL=ON \
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
  -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DENABLE_MANUAL=OFF -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON >"$dir/curl.log" 2>&1 ||
  { tail -30 "$dir/curl.log" >&2; exit 1; }
cmake --build "$dir/build-curl" -j "$jobs" >>"$dir/curl.log" 2>&1 || { tail -30 "$dir/curl.log" >&2; exit 1; }
cmake --install "$dir/build-curl" >>"$dir/curl.log" 2>&1

cmake -S "$dir/src/libzip" -B "$dir/build-libzip" "${common[@]}" \
  -DENABLE_BZIP2=ON -DENABLE_LZMA=OFF -DENABLE_OPENSSL=ON -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >"$dir/libzip.log" 2>&1 ||
  { tail -30 "$dir/libzip.log" >&2; exit 1; }
cmake --build "$dir/build-libzip" -j "$jobs" >>"$dir/libzip.log" 2>&1 || { tail -30 "$dir/libzip.log" >&2; exit 1; }
cmake --install "$dir/build-libzip" >>"$dir/libzip.log" 2>&1

# simdjson: Debian ships no archive of it either; its one amalgamated source.
cmake -S "$dir/src/simdjson" -B "$dir/build-simdjson" "${common[@]}" \
  -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON >"$dir/simdjson.log" 2>&1 ||
  { tail -30 "$dir/simdjson.log" >&2; exit 1; }
cmake --build "$dir/build-simdjson" --target simdjson -j "$jobs" >>"$dir/simdjson.log" 2>&1 ||
  { tail -30 "$dir/simdjson.log" >&2; exit 1; }
cmake --install "$dir/build-simdjson" >>"$dir/simdjson.log" 2>&1

# The licences travel with the binary that links them.
mkdir -p "$prefix/licenses"
cp "$dir/src/curl/COPYING" "$prefix/licenses/curl"
cp "$dir/src/libzip/LICENSE" "$prefix/licenses/libzip"
echo "$stamp" >"$prefix/stamp"
