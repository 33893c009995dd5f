# Sourced by the other scripts: installs the Debian packages that are missing.
ensure_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Everything the default build and the test command use: the compiler and
# CMake, GoogleTest, Google Benchmark (kivo-bench), Doxygen (the reference),
# pkg-config, dpkg-dev and file (cpack -G DEB), libsodium (the secure
# mode) and libuv (the event-loop example and its test).
KIVO_BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev binutils libbenchmark-dev doxygen pkgconf dpkg-dev file
                     libsodium-dev libuv1-dev)
# The Windows build also cross-compiles libsodium from Debian's source
# package (scripts/sodium-mingw.sh): autotools, and dpkg-dev from above.
KIVO_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 wine wine64 googletest autoconf automake libtool)
KIVO_WIRE_PACKAGES=(tshark)
