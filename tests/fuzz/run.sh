#!/usr/bin/env bash
# Builds the reply matchers' libFuzzer targets (IPv4 and IPv6) and the ICMP
# extension parser's with clang
# (ASan + UBSan) in build-fuzz/ and runs each for a bounded time on a copy of
# its seed corpus, so that the repository is not written.  Exits non-zero on any crash, leak,
# failed invariant, slow input or memory blow-up; the input that did it is
# kept in build-fuzz/artifacts/.
#   tests/fuzz/run.sh [SECONDS]        (default 60, or HOPSCOPE_FUZZ_SECONDS)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-${HOPSCOPE_FUZZ_SECONDS:-60}}
build=$root/build-fuzz

for tool in clang clang++ cmake; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: $tool is missing (Debian: clang libclang-rt-14-dev cmake)" >&2
    exit 1
  fi
done

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOPSCOPE_FUZZ=ON >/dev/null
cmake --build "$build" --target reply_match_fuzz reply_match6_fuzz icmp_extension_fuzz -j "$(nproc)" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$build/artifacts
mkdir -p "$artifacts"

# Each target for the time given, on a copy of its own seed corpus.
for target in reply_match:corpus reply_match6:corpus6 icmp_extension:corpus_extension; do
  name=${target%%:*} corpus=${target#*:}
  mkdir "$work/$corpus"
  cp "$here/$corpus"/* "$work/$corpus/"
  # libFuzzer's own failure status is 77, which CTest would read as "skipped".
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=10 -error_exitcode=1 -timeout_exitcode=1 -artifact_prefix="$artifacts/$name-" \
    -print_final_stats=1 "$work/$corpus" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "run.sh: the fuzzer of $name failed (status $status); inputs kept in $artifacts" >&2
    exit 1
  fi
done
echo "run.sh: ${seconds}s of fuzzing found nothing"
