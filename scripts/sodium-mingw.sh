#!/usr/bin/env bash
# Builds libsodium for the Windows cross build (mingw-w64, x86-64), static,
# into PREFIX (PREFIX/lib/libsodium.a and PREFIX/include). Debian ships no
# mingw build of it, so this takes Debian's own source package (the same
# release and patches as libsodium-dev, checked by apt against the archive's
# signature) and cross-compiles it. The windows configure step runs this when
# PREFIX has no library yet; it takes about half a minute.
#
# usage: scripts/sodium-mingw.sh PREFIX
# Needs: apt-get, dpkg-source (dpkg-dev), autoconf, automake, libtool and
# x86_64-w64-mingw32-gcc-posix (scripts/deps.sh, KIVO_WINDOWS_PACKAGES).
set -euo pipefail
prefix=${1:?usage: sodium-mingw.sh PREFIX}
host=x86_64-w64-mingw32
compiler=${host}-gcc-posix

for tool in apt-get dpkg-source autoreconf libtoolize "$compiler"; do
  command -v "$tool" >/dev/null || { echo "sodium-mingw: $tool is missing (scripts/deps.sh lists the packages)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A private source list and cache: the system's apt configuration, which
# may have no deb-src entries, is left as it is. Only the suite of the
# running system is asked for, so the source matches libsodium-dev.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" "$work/src"
cat >"$work/apt/parts/sources.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_options=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt/parts"
             -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
             -o APT::Sandbox::User=root -qq)
echo "sodium-mingw: fetching Debian's libsodium source ($suite)"
apt-get "${apt_options[@]}" update >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
(cd "$work/src" && apt-get "${apt_options[@]}" source --download-only libsodium) >>"$work/apt.log" 2>&1 \
  || { cat "$work/apt.log" >&2; exit 1; }
# apt checked every file against the archive's signed index; dpkg-source
# would also look for the uploader's key, which needs debian-keyring.
dpkg-source -x "$work"/src/libsodium_*.dsc "$work/libsodium" >"$work/extract.log" 2>&1 \
  || { cat "$work/extract.log" >&2; exit 1; }

echo "sodium-mingw: building for $host"
cd "$work/libsodium"
{
  # The source package carries no generated configure script.
  autoreconf -fi
  ./configure --host="$host" CC="$compiler" --prefix="$prefix" \
    --disable-shared --enable-static --disable-dependency-tracking
  make -j "${KIVO_JOBS:-6}"
  make install
} >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }
test -f "$prefix/lib/libsodium.a"
echo "sodium-mingw: $(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/libsodium.pc") in $prefix"
