#!/usr/bin/env bash
# The Windows build from end to end: cross compiles hopscope.exe with
# mingw-w64, builds the Linux tool beside it to compare with, and runs the
# Wine test (as root: it makes network namespaces).
#   tests/win32/run.sh [--install]
# --install first gets what is missing from Debian's packages (about 2 GB,
# most of it Wine).  Exits with the test's status: 0, 1, or 77 when skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(g++-mingw-w64-i686-win32 g++ cmake make wine wine32:i386 python3 iproute2
          iputils-ping nftables procps libxml2-utils)

. scripts/common.sh

if [ "${1-}" = --install ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  install_packages "${packages[@]}"
fi

jobs=$(nproc)
cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake >/dev/null
# The builds' lines go to standard error: standard output is the test's.
cmake --build build-win32 -j "$jobs" >&2
cmake -S . -B build-win32-linux -DHOPSCOPE_TESTS=OFF >/dev/null
cmake --build build-win32-linux -j "$jobs" >&2
exec bash tests/win32/wine_test.sh "$PWD/build-win32/hopscope.exe" \
  "$PWD/build-win32-linux/hopscope"
