#!/usr/bin/env bash
# Instructions per call of each way to write a probe time (bench/number_text.cpp),
# counted by callgrind inside those functions only.
set -euo pipefail
build=${1:-build}
program="$build/bench/bench_number_text"
[ -x "$program" ] || { echo "bench/number_text.sh: build $program first" >&2; exit 1; }
out=$(mktemp -d /tmp/hopscope-number-text.XXXXXX)
trap 'rm -rf "$out"' EXIT
calls=$("$program" | awk '{print $1}')
for function in number_with_printf number_with_ms_text line_with_printf line_with_ms_text; do
  valgrind --tool=callgrind --toggle-collect="$function*" --callgrind-out-file="$out/$function" \
    "$program" >/dev/null 2>&1
  total=$(callgrind_annotate "$out/$function" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  awk -v f="$function" -v t="$total" -v n="$calls" 'BEGIN { printf "%-22s %8.1f instructions a call\n", f, t / n }'
done
