#!/usr/bin/env bash
# Kivo as a package, the way a new user picks it up: installs into a
# temporary prefix and builds the chat example against it with
# find_package(Kivo) and with pkg-config, builds it again with Kivo's sources
# added through add_subdirectory, builds the Debian package and lists its
# files, and builds the HTML reference, where any warning fails.
# Called by scripts/test.sh; needs a configured build/default.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
build=$root/build/default
jobs=${KIVO_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" -j "$jobs" --target Kivo_d KivoCli Kivo_Srv_Project kivo-netsim kivo-keygen docs >/dev/null

echo "-- (a) install and find_package(Kivo)"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in include/kivo/Kivo.h include/kivo/KivoCpp.h include/kivo/KivoLoader.h bin/kivo-keygen \
            share/doc/kivo/guide.md share/doc/kivo/protocol.md share/doc/kivo/security.md \
            share/doc/kivo/html/index.html; do
  test -f "$prefix/$file" || { echo "missing $file in the install" >&2; exit 1; }
done
cmake -S examples -B "$work/found" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/found" -j "$jobs" >/dev/null
# Linked against the installed library, found through its run path.
"$work/found/kivo-chat" 2>/dev/null && exit 1 || test $? -eq 2
ldd "$work/found/kivo-chat" | grep -q "$prefix/.*libKivo_d.so"

echo "-- (b) pkg-config --cflags --libs kivo"
libdir=$(dirname "$(find "$prefix" -name libKivo_d.so | head -1)")
export PKG_CONFIG_PATH=$libdir/pkgconfig
test "$(pkg-config --modversion kivo)" = 1.2.0
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Werror -pthread examples/chat/Chat.cpp -o "$work/chat-pc" \
  $(pkg-config --cflags --libs kivo) -Wl,-rpath,"$libdir"
"$work/chat-pc" 2>/dev/null && exit 1 || test $? -eq 2

echo "-- (c) add_subdirectory"
cmake -S examples -B "$work/sub" -G Ninja -DKIVO_SOURCE_DIR="$root" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/sub" -j "$jobs" >/dev/null
"$work/sub/kivo-chat" 2>/dev/null && exit 1 || test $? -eq 2
# Only the library comes along: no tests, tools or benchmarks.
test ! -e "$work/sub/kivo/bin/kivo-bench"

echo "-- (d) Debian package"
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb)
echo "$(basename "$deb"):"
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
sed 's/^/  /' <<<"$listing"
for file in libKivo_d.so kivo/Kivo.h kivo/KivoCpp.h cmake/Kivo/KivoConfig.cmake pkgconfig/kivo.pc \
            bin/KivoCli bin/Kivo_Srv_Project bin/kivo-netsim bin/kivo-keygen doc/kivo/security.md; do
  grep -q "$file\$" <<<"$listing" || { echo "missing $file in the package" >&2; exit 1; }
done

echo "-- (e) reference"
cmake --build "$build" --target docs
echo "reference: $build/docs/html/index.html"
