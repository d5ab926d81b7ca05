#!/usr/bin/env bash
# Builds the Debian package of the portable binary with dpkg-deb.
#   build.sh BINARY VERSION MANPAGE COPYRIGHT OUT_DIR
# Prints the path of the package.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1 version=$2 man=$3 copyright=$4 out=$5
packaging=$(dirname "$here")

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
chmod 0755 "$root"  # it becomes the package's "./"
install -D -m 0755 "$bin" "$root/usr/bin/quenlatch"
install -d "$root/usr/share/man/man1" "$root/usr/share/doc/quenlatch"
gzip -9n <"$man" >"$root/usr/share/man/man1/quenlatch.1.gz"
install -D -m 0644 "$packaging/completions/quenlatch.bash" "$root/usr/share/bash-completion/completions/quenlatch"
install -D -m 0644 "$packaging/completions/_quenlatch" "$root/usr/share/zsh/vendor-completions/_quenlatch"
# Shipped, not enabled: no maintainer script starts or enables it.
install -D -m 0644 "$here/quenlatch.service" "$root/lib/systemd/system/quenlatch.service"
install -m 0644 "$copyright" "$root/usr/share/doc/quenlatch/copyright"
install -D -m 0644 "$here/lintian-overrides" "$root/usr/share/lintian/overrides/quenlatch"
date=$(date -R -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")
gzip -9n >"$root/usr/share/doc/quenlatch/changelog.gz" <<CHANGES
quenlatch ($version) stable; urgency=medium

  * Release $version.

 -- quenlatch maintainers <maintainers@quenlatch.invalid>  $date
CHANGES

# The program needs the C library alone, of the newest version its symbols
# name.
glibc=$(objdump -T "$bin" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
install -d "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: quenlatch
Version: $version
Architecture: amd64
Maintainer: quenlatch maintainers <maintainers@quenlatch.invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: libc6 (>= $glibc)
Recommends: ca-certificates
Section: devel
Priority: optional
Description: decides whether an npm package is safe to install
 quenlatch reads a package's source, applies its rules, scores what they
 find and answers SAFE, WARNING or BLOCKED with a JSON report. Its local
 registry proxy scans every tarball npm downloads through it and refuses
 risky ones; a systemd unit for it is installed, disabled.
CONTROL
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
deb="$out/quenlatch_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
