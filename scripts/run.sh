#!/usr/bin/env bash
# Builds hopscope and traces the route to this machine's own loopback
# address (or to the hosts given).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
install_packages "${build_packages[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHOPSCOPE_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
if [ $# -eq 0 ]; then set -- 127.0.0.1; fi
exec ./build/hopscope "$@"
