#!/usr/bin/env bash
# Where each tool's time goes, on the benchmark's 28-router route.  Run
# through `bench/run.sh profile`, which builds the route, sets BENCH_* and
# removes everything afterwards.  Prints:
#   - system calls of one whole trace (strace -c), names off and on;
#   - the system calls of one probe, in order (strace), for both tools;
#   - user-space instructions by function (callgrind), when valgrind is there;
#   - hardware counters (perf stat), when this machine has them.
set -uo pipefail
: "${BENCH_SRC:?run through bench/run.sh profile}"
out="$BENCH_WORK/profile"
mkdir -p "$out"
in_src() { ip netns exec "$BENCH_SRC" "$@"; }
# The benchmark's whole-trace commands; names off unless "on" is given.
hopscope() { if [ "$1" = on ]; then echo "$BENCH_HOPSCOPE -c 3 $BENCH_DST"
             else echo "$BENCH_HOPSCOPE -n -c 3 $BENCH_DST"; fi; }
traceroute() { if [ "$1" = on ]; then echo "$BENCH_TRACEROUTE -I -N 1 -q 3 -m 30 $BENCH_DST"
               else echo "$BENCH_TRACEROUTE -I -N 1 -q 3 -n -m 30 $BENCH_DST"; fi; }

section() { printf '\n==== %s\n' "$*"; }

if command -v strace >/dev/null; then
  for names in off on; do
    for tool in hopscope traceroute; do
      section "$($tool $names): system calls of one trace"
      # shellcheck disable=SC2046
      in_src strace -c -o "$out/$tool.$names" $($tool $names) >/dev/null
      head -n 25 "$out/$tool.$names"
    done
  done
  section "one hop, hopscope -n -c 2 -m 3 (hops 1 and 2): calls after the socket is open"
  in_src strace -o "$out/hopscope.hop" "$BENCH_HOPSCOPE" -n -c 2 -m 3 "$BENCH_DST" >/dev/null
  sed -n '/IP_TTL, \[1\]/,$p' "$out/hopscope.hop" | cut -c1-150
  section "one hop, traceroute -I -N 1 -q 2 -n -m 2"
  in_src strace -o "$out/traceroute.hop" "$BENCH_TRACEROUTE" -I -N 1 -q 2 -n -m 2 "$BENCH_DST" \
    >/dev/null
  sed -n '/IP_TTL, \[1\]/,$p' "$out/traceroute.hop" | cut -c1-150
  section "names on: files hopscope opens, per trace"
  # shellcheck disable=SC2046
  in_src strace -f -e trace=openat,connect,socket -o "$out/hopscope.files" $(hopscope on) \
    >/dev/null
  grep -o '"[^"]*"' "$out/hopscope.files" | sort | uniq -c | sort -rn | head
fi

if command -v valgrind >/dev/null; then
  for tool in hopscope traceroute; do
    section "$($tool off): user-space instructions (callgrind)"
    # shellcheck disable=SC2046
    in_src valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$tool" $($tool off) \
      >/dev/null 2>"$out/valgrind.$tool"
    callgrind_annotate --inclusive=no --threshold=100 "$out/callgrind.$tool" 2>/dev/null |
      grep -E '^ *[0-9,]+ +\(' | sed 's/ \[[^]]*\]$//' | head -n 16
  done
fi

if command -v perf >/dev/null && perf stat -e instructions true 2>&1 | grep -q '[0-9] *instructions'; then
  section "hardware counters, 20 traces each"
  for tool in hopscope traceroute; do
    # shellcheck disable=SC2046
    in_src perf stat -r 20 -e task-clock,instructions,cycles,context-switches $($tool off) \
      2>&1 >/dev/null | tail -n 12
  done
else
  section "perf: no hardware counters on this machine (perf stat -e instructions: not supported)"
fi
