#!/usr/bin/env bash
# Builds hopscope and runs the whole test suite: unit tests on the fake
# platform, and end-to-end tests of the real binary in network namespaces
# that the tests build and remove themselves (these need root).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi

install_packages "${build_packages[@]}" iproute2 nftables python3 libxml2-utils procps \
  libcap2-bin groff-base mandoc dpkg-dev file
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
