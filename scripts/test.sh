#!/usr/bin/env bash
# Builds hopscope and runs the whole test suite: unit tests on the fake
# platform, and end-to-end tests of the real binary in network namespaces
# that the tests build and remove themselves (these need root).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi

# What the tests call, beside the build: ip (iproute2), nft (nftables),
# python3, xmllint (libxml2-utils), sysctl (procps), ping (iputils-ping, the
# trust tests' link checks), setcap and getcap (libcap2-bin), groff and
# mandoc (the man page), lintian (the package), strace, valgrind, clang with
# its fuzzer runtime, llvm-symbolizer (llvm) so that a sanitizer's or the
# fuzzer's stack has names, and dnsmasq (dnsmasq-base), the names tests' DNS
# server, and python3-jsonschema, the validator of the JSON Lines form.
# setpriv, timeout, stdbuf, csplit and getent are in every Debian system.
install_packages "${build_packages[@]}" iproute2 nftables python3 libxml2-utils procps \
  iputils-ping libcap2-bin groff-base mandoc lintian strace valgrind clang \
  libclang-rt-14-dev llvm dnsmasq-base python3-jsonschema
jobs=$(nproc)

# Standard output is for the test results alone (CTest's and the fuzzer's):
# every install, configure and build writes to standard error.
# Tests on explicitly: the run script may have configured build/ without them.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOPSCOPE_TESTS=ON >/dev/null
cmake --build build -j "$jobs" >&2
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

# The same suite once more with AddressSanitizer and UndefinedBehaviorSanitizer
# in the tool and every test program.  stdbuf preloads a library ahead of the
# sanitizer's runtime, which is harmless here.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DHOPSCOPE_SANITIZE=ON -DHOPSCOPE_TESTS=ON \
  >/dev/null
cmake --build build-sanitize -j "$jobs" >&2
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs"

# ThreadSanitizer over the paths that run threads: the unit tests (the
# sequencer, the resolver pool and -P on the fake platform), and the
# end-to-end groups whose traces run at once or look names up beside them
# (hosts from a file among them).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DHOPSCOPE_TSAN=ON -DHOPSCOPE_TESTS=ON \
  >/dev/null
cmake --build build-tsan -j "$jobs" >&2
TSAN_OPTIONS="halt_on_error=1:exitcode=66:suppressions=$PWD/tests/tsan/suppressions.txt" \
  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" \
  -R '^(walk|names|parallel|report|trace|ration|host_list)\.|^e2e_(parallel|names|hosts|interrupt|host_list|extensions)$'

# The reply matcher under libFuzzer (clang, ASan, UBSan) for a bounded time.
bash tests/fuzz/run.sh 60

# The Windows build under Wine, where Wine is there (tests/win32/run.sh
# --install brings it, about 2 GB); 77 is its skip.
if command -v wine >/dev/null 2>&1; then
  wine_status=0
  bash tests/win32/run.sh || wine_status=$?
  if [ "$wine_status" -ne 0 ] && [ "$wine_status" -ne 77 ]; then exit "$wine_status"; fi
fi
