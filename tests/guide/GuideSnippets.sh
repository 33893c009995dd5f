#!/usr/bin/env bash
# The code of docs/guide.md, taken from the guide itself and built the way a
# reader would use it, so that the guide cannot drift from what works:
#
#   package  the guide's install line into a fresh $HOME, then its hello.cpp
#            with its find_package CMakeLists.txt and with its pkg-config
#            line; both programs must find the library when they start, and
#            the server must print what the client sends (77, a skip, when
#            the guide's port is taken). The commands that try a bad link
#            must pass only options their programs know.
#   fetch    its FetchContent CMakeLists.txt, with this repository as <url>;
#            the tag it names must exist here, and the build takes the HEAD
#            commit in its place (77, a skip, outside a git checkout).
#
# usage: GuideSnippets.sh package|fetch SOURCE_DIR BUILD_DIR
set -euo pipefail
mode=$1
source=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
guide=$source/docs/guide.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work # the guide installs into $HOME/kivo

# The guide's indented code block whose first line starts with $1 and that
# holds $2 somewhere, without its indent; fails when there is none.
block() {
  awk -v first="$1" -v holds="$2" '
    function flush() { if (text != "" && found && index(text, holds) > 0) { printf "%s", text; done = 1; exit } }
    /^    / {
      line = substr($0, 5)
      if (!open) { open = 1; found = index(line, first) == 1; text = "" }
      text = text line "\n"; next
    }
    /^$/ { if (open) text = text "\n"; next }
    { if (open) flush(); open = 0 }
    END { if (!done && open) flush(); if (!done) exit 1 }
  ' "$guide" || { echo "the guide has no code block starting with '$1' that holds '$2'" >&2; exit 1; }
}

# The program must be linked against the library under $2, and must start:
# the loader finds every library it needs.
check_loads() {
  local program=$1 under=$2 libraries
  libraries=$(ldd "$program")
  if grep -q "not found" <<<"$libraries" || ! grep -q "libKivo_d.so => $under/" <<<"$libraries"; then
    echo "$program does not find the library under $under:" >&2
    echo "$libraries" >&2
    exit 1
  fi
}

mkdir -p "$work/hello"
block '#include "KivoCpp.h"' 'int main' >"$work/hello/hello.cpp"
flags="-Wall -Wextra -Werror"

case $mode in
package)
  # The install line as written, run from a checkout whose build/default is
  # the build under test.
  mkdir -p "$work/checkout/build"
  ln -s "$build" "$work/checkout/build/default"
  install=$(block 'cmake --preset default' 'cmake --install' | grep '^cmake --install')
  (cd "$work/checkout" && eval "$install") >/dev/null

  block 'cmake_minimum_required' 'find_package(Kivo' >"$work/hello/CMakeLists.txt"
  cmake -S "$work/hello" -B "$work/hello/found" -G Ninja -DCMAKE_PREFIX_PATH="$HOME/kivo" \
    -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  cmake --build "$work/hello/found" >/dev/null
  check_loads "$work/hello/found/hello" "$HOME/kivo"

  compile=$(block 'g++ ' 'pkg-config --cflags --libs kivo')
  export PKG_CONFIG_PATH=$HOME/kivo/lib/pkgconfig
  (cd "$work/hello" && eval "$compile -o hello-pc")
  check_loads "$work/hello/hello-pc" "$HOME/kivo"

  # The commands that try a bad link: every option they pass is one their
  # program knows.
  while read -r program arguments; do
    help=$("$build/bin/${program##*/}" --help 2>&1 || true)
    for option in $arguments; do
      [[ $option == --* ]] || continue
      grep -q -- "$option\b" <<<"$help" ||
        { echo "the guide passes $option to ${program##*/}, whose help does not know it" >&2; exit 1; }
    done
  done < <(block 'build/default/bin/kivo-chat server' 'kivo-netsim --listen')

  # Run as the guide says: the server prints both packets the client sends.
  # Its port is fixed in the guide, so a machine that has it taken skips.
  if [ -n "$(ss -Hlun 'sport = :5000' 2>/dev/null)" ]; then
    echo "the snippets build; port 5000 is taken, so hello is not run" >&2
    exit 77
  fi
  coproc server { exec stdbuf -oL "$work/hello/found/hello" server 2>&1; }
  # shellcheck disable=SC2154 # server_PID comes with the coprocess
  trap 'kill "$server_PID" 2>/dev/null; rm -rf "$work"' EXIT
  timeout 20 "$work/hello/found/hello" || { echo "the client failed: status $?" >&2; exit 1; }
  for expected in "a reliable line on channel 0" "a position on channel 1"; do
    IFS= read -r -t 10 -u "${server[0]}" line || line="(nothing within 10 s)"
    [ "$line" = "$expected" ] || { echo "the server printed '$line', not '$expected'" >&2; exit 1; }
  done
  ;;
fetch)
  commit=$(git -C "$source" rev-parse --verify -q HEAD 2>/dev/null) || { echo "not a git checkout" >&2; exit 77; }
  fetch=$(block 'cmake_minimum_required' 'FetchContent_Declare')
  # The tag the guide names must exist here; what is built is this commit.
  tag=$(sed -n 's/.*GIT_TAG \([^ )]*\).*/\1/p' <<<"$fetch")
  git -C "$source" rev-parse --verify -q "$tag^{commit}" >/dev/null ||
    git -C "$source" rev-parse --verify -q "origin/$tag^{commit}" >/dev/null ||
    { echo "the guide's GIT_TAG '$tag' names nothing in this repository" >&2; exit 1; }
  sed -e "s|<url>|$source|" -e "s|GIT_TAG [^ )]*|GIT_TAG $commit|" <<<"$fetch" >"$work/hello/CMakeLists.txt"
  cmake -S "$work/hello" -B "$work/hello/fetched" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  cmake --build "$work/hello/fetched" -j 2 >/dev/null
  check_loads "$work/hello/fetched/hello" "$work/hello/fetched"
  ;;
*)
  echo "usage: GuideSnippets.sh package|fetch SOURCE_DIR BUILD_DIR" >&2
  exit 2
  ;;
esac
echo "the guide's $mode snippets build"
