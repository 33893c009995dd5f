#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the Linux build
# optimised and under AddressSanitizer and UndefinedBehaviorSanitizer, the
# package checks (scripts/package-checks.sh), the Windows build
# (cross-compiled with mingw-w64) under Wine, and a minute of each libFuzzer
# target.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh
ensure_packages "${KIVO_BUILD_PACKAGES[@]}" "${KIVO_WINDOWS_PACKAGES[@]}"
dpkg -s tshark >/dev/null 2>&1 || { echo "wireshark-common wireshark-common/install-setuid boolean false" | $([ "$(id -u)" -ne 0 ] && echo sudo) debconf-set-selections; ensure_packages "${KIVO_WIRE_PACKAGES[@]}"; }

jobs=$(nproc)
export WINEDEBUG=-all
# One wine server for the whole run, kept up between programs: a program
# started while the last one's server is shutting down can fail to start.
# Wine's first start creates its prefix; do it once, before the timed tests.
# The server needs the prefix folder to exist; Wine fills an empty one.
mkdir -p "${WINEPREFIX:-$HOME/.wine}"
wineserver -k >/dev/null 2>&1 || true
wineserver -p || echo "warning: no persistent wine server" >&2
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot --init >/dev/null 2>&1 || true
wine cmd /c exit >/dev/null 2>&1 || echo "warning: wine does not start programs here" >&2

for preset in default asan windows; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = default ]; then
    # Not a test: keeps the benchmark building and running (about a second).
    "build/$preset/bin/kivo-bench" --quick >/dev/null
    # Kivo as a package: install, find_package, pkg-config, add_subdirectory,
    # the Debian package and the reference.
    bash scripts/package-checks.sh
  fi
done

echo "== fuzz"
bash fuzz/run-fuzz.sh 60
