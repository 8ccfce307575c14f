#!/usr/bin/env bash
# hopscope against Linux traceroute in ICMP mode with one probe in flight
# (traceroute -I -N 1), both run alternately on namespace routes that this
# script builds and removes itself.  As root:
#
#   bench/run.sh                 # builds build-bench/, measures, writes docs/performance.md
#   HOPSCOPE=path/to/hopscope bench/run.sh
#   VARIANTS="lean=/tmp/lean/hopscope" bench/run.sh   # other builds beside it
#   VARIANTS=patched bench/run.sh   # also HEAD built -static
#   QUICK=1 bench/run.sh         # fewer runs, for a smoke test
#   RUNS=100 SMALL_RUNS=30 bench/run.sh
#   RATION_RUNS=10 bench/run.sh  # runs of the rationing-routers series (default 5)
#   CPU=none bench/run.sh        # no pinning (default: every run on the last CPU)
#   bench/run.sh exec CMD...     # builds the routes, runs CMD with them, removes them
#   bench/run.sh profile         # where each tool's time goes (strace -c, callgrind, perf)
#
# Every packet stays inside the namespaces made here (10.C.L.0/24, one /24
# per link, C the chain number; fd00:C:L::/64 on the IPv6 chain); all of
# them, and the delayed responder, are removed on exit, failure included.
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1

mode=measure
case "${1:-}" in
  exec) mode=exec; shift; [ $# -gt 0 ] || { echo "usage: bench/run.sh exec CMD..." >&2; exit 2; } ;;
  profile) mode=exec; set -- bash "$(dirname "$0")/profile.sh" ;;
  "") ;;
  *) echo "usage: bench/run.sh [exec CMD... | profile]" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
[ "$(id -u)" -eq 0 ] || { echo "bench/run.sh: needs root (network namespaces)" >&2; exit 1; }
for tool in ip traceroute python3 cmake; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is missing" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends time >/dev/null
fi

# ---- the tool under test ---------------------------------------------------
if [ -z "${HOPSCOPE:-}" ]; then
  build="$repo/build-bench"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHOPSCOPE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
  HOPSCOPE="$build/hopscope"
fi
HOPSCOPE=$(readlink -f "$HOPSCOPE")
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo "?")
if [ -n "$(git -C "$repo" status --porcelain -- src CMakeLists.txt cmake 2>/dev/null)" ]; then
  commit+=" plus uncommitted changes in src/"
fi
[ -x "$HOPSCOPE" ] || { echo "bench/run.sh: no hopscope binary at $HOPSCOPE" >&2; exit 1; }
TRACEROUTE=$(readlink -f "$(command -v traceroute)")

# ---- clean-up, whatever happens ----------------------------------------------
prefix="hsb$$"
namespaces=()
helpers=()
work=$(mktemp -d "/tmp/hopscope-bench.$$.XXXXXX")
cleanup() {
  set +e
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# ---- a chain: source, routers 1..N, destination ----------------------------
# Link L (1..N+1) joins node L-1 (address 10.C.L.2, device r) and node L
# (10.C.L.1, device l): hop k answers from 10.C.k.1, the destination is
# 10.C.(N+1).1.  Each router has one /24 route per remote link: a broad route
# towards either side would also catch the other side and loop.
node_name() { # chain index
  local c=$1 i=$2 n=$3
  if [ "$i" -eq 0 ]; then echo "${prefix}c${c}s"
  elif [ "$i" -eq $((n + 1)) ]; then echo "${prefix}c${c}d"
  else echo "${prefix}c${c}r${i}"; fi
}

add_chain_namespaces() { # chain routers
  local c=$1 n=$2 i ns
  for ((i = 0; i <= n + 1; i++)); do
    ns=$(node_name "$c" "$i" "$n")
    ip netns add "$ns"
    namespaces+=("$ns")
  done
}

make_chain() { # chain routers [late] [limits]
  local c=$1 n=$2 late=${3:-} limits=${4:-}
  local i j ns links=""
  add_chain_namespaces "$c" "$n"
  for ((i = 1; i <= n + 1; i++)); do
    links+="link add name r netns $(node_name "$c" $((i - 1)) "$n") type veth"
    links+=" peer name l netns $(node_name "$c" "$i" "$n")"$'\n'
  done
  ip -batch - <<<"$links"
  for ((i = 0; i <= n + 1; i++)); do
    ns=$(node_name "$c" "$i" "$n")
    local cmds="link set lo up"$'\n'
    local sysctls=(net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1)
    # With "limits", Linux's own ICMP limits stay, as on real routers.
    if [ -z "$limits" ]; then
      sysctls+=(net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_ratemask=0
        net.ipv4.icmp_msgs_per_sec=1000000 net.ipv4.icmp_msgs_burst=1000000)
    fi
    if [ "$i" -gt 0 ]; then
      cmds+="addr add 10.$c.$i.1/24 dev l"$'\n'"link set dev l up"$'\n'
    fi
    if [ "$i" -le "$n" ]; then
      cmds+="addr add 10.$c.$((i + 1)).2/24 dev r"$'\n'"link set dev r up"$'\n'
    fi
    if [ "$i" -eq 0 ]; then
      cmds+="route add default via 10.$c.1.1"$'\n'
      sysctls+=("net.ipv4.ping_group_range=0 2147483647")
    elif [ "$i" -eq $((n + 1)) ]; then
      cmds+="route add default via 10.$c.$i.2"$'\n'
      [ -n "$late" ] && sysctls+=(net.ipv4.icmp_echo_ignore_all=1)
    else
      sysctls+=(net.ipv4.ip_forward=1)
      for ((j = 1; j < i; j++)); do cmds+="route add 10.$c.$j.0/24 via 10.$c.$i.2"$'\n'; done
      for ((j = i + 2; j <= n + 1; j++)); do
        cmds+="route add 10.$c.$j.0/24 via 10.$c.$((i + 1)).1"$'\n'
      done
    fi
    ip netns exec "$ns" sysctl -q -w "${sysctls[@]}" >/dev/null
    ip -n "$ns" -batch - <<<"$cmds"
  done
}

# The same chain over IPv6 only: link L joins node L-1 (fd00:C:L::2, device
# r) and node L (fd00:C:L::1, device l), so hop k answers from fd00:C:k::1
# and the destination is fd00:C:(N+1)::1.  Addresses without duplicate
# address detection, and every neighbour entry made permanent up front (with
# MAC addresses chosen here): neighbour discovery on a fresh link loses its
# first solicitation and tries again a second later.
mac_of() { # chain link side
  printf '02:00:%02x:%02x:%02x:%02x' "$1" $(($2 >> 8)) $(($2 & 255)) "$3"
}

make_chain6() { # chain routers
  local c=$1 n=$2
  local i j ns links=""
  add_chain_namespaces "$c" "$n"
  for ((i = 1; i <= n + 1; i++)); do
    links+="link add name r address $(mac_of "$c" "$i" 1) netns $(node_name "$c" $((i - 1)) "$n")"
    links+=" type veth peer name l address $(mac_of "$c" "$i" 2) netns $(node_name "$c" "$i" "$n")"
    links+=$'\n'
  done
  ip -batch - <<<"$links"
  for ((i = 0; i <= n + 1; i++)); do
    ns=$(node_name "$c" "$i" "$n")
    local cmds="link set lo up"$'\n'
    local sysctls=(net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
      net.ipv6.conf.all.accept_ra=0 net.ipv6.conf.default.accept_ra=0
      net.ipv6.icmp.ratelimit=0 net.ipv4.icmp_msgs_per_sec=1000000
      net.ipv4.icmp_msgs_burst=1000000)
    if [ "$i" -gt 0 ]; then
      cmds+="addr add fd00:$c:$i::1/64 dev l nodad"$'\n'"link set dev l up"$'\n'
      cmds+="neigh replace fd00:$c:$i::2 lladdr $(mac_of "$c" "$i" 1) dev l nud permanent"$'\n'
    fi
    if [ "$i" -le "$n" ]; then
      cmds+="addr add fd00:$c:$((i + 1))::2/64 dev r nodad"$'\n'"link set dev r up"$'\n'
      cmds+="neigh replace fd00:$c:$((i + 1))::1 lladdr $(mac_of "$c" $((i + 1)) 2) dev r"
      cmds+=" nud permanent"$'\n'
    fi
    if [ "$i" -eq 0 ]; then
      cmds+="route add default via fd00:$c:1::1"$'\n'
      sysctls+=("net.ipv4.ping_group_range=0 2147483647")
    elif [ "$i" -eq $((n + 1)) ]; then
      cmds+="route add default via fd00:$c:$i::2"$'\n'
    else
      sysctls+=(net.ipv6.conf.all.forwarding=1)
      for ((j = 1; j < i; j++)); do cmds+="route add fd00:$c:$j::/64 via fd00:$c:$i::2"$'\n'; done
      for ((j = i + 2; j <= n + 1; j++)); do
        cmds+="route add fd00:$c:$j::/64 via fd00:$c:$((i + 1))::1"$'\n'
      done
    fi
    ip netns exec "$ns" sysctl -q -w "${sysctls[@]}" >/dev/null
    ip -6 -n "$ns" -batch - <<<"$cmds"
  done
}

# Names for the hops of a chain, read by `ip netns exec` in its source
# namespace: a hosts file with every hop, and a resolver pointed at
# 127.0.0.1 there, where nothing listens, so no lookup leaves the namespace.
name_chain() { # chain routers
  local c=$1 n=$2 k dir
  dir="/etc/netns/$(node_name "$c" 0 "$n")"
  mkdir -p "$dir"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$dir/resolv.conf"
  {
    printf '127.0.0.1\tlocalhost\n'
    for ((k = 1; k <= n + 1; k++)); do printf '10.%d.%d.1\thop%d.bench.test\n' "$c" "$k" "$k"; done
  } >"$dir/hosts"
}

# A quick check that the chain routes end to end before anything is timed.
check_chain() { # chain routers [-6]
  local c=$1 n=$2 family=${3:-}
  local src dst
  src=$(node_name "$c" 0 "$n")
  dst="10.$c.$((n + 1)).1"
  [ "$family" = -6 ] && dst="fd00:$c:$((n + 1))::1"
  ip netns exec "$src" "$TRACEROUTE" $family -I -N 1 -n -q 1 -w 1 -m $((n + 2)) "$dst" \
    >"$work/check$c" 2>&1 || true
  if ! grep -Eq "^ *$((n + 1)) +$dst " "$work/check$c"; then
    echo "bench/run.sh: chain $c ($n routers) does not reach $dst:" >&2
    cat "$work/check$c" >&2
    exit 1
  fi
}

quick=${QUICK:-}
runs=${RUNS:-$([ -n "$quick" ] && echo 6 || echo 60)}
small=${SMALL_RUNS:-$([ -n "$quick" ] && echo 3 || echo 20)}
results="$work/results"
mkdir -p "$results"

# The floor (bench/floor.c): the same probes with the least user-space work.
command -v cc >/dev/null || { echo "bench/run.sh: cc is missing, so no floor" >&2; exit 1; }
cc -O2 -static -o "$work/floor" "$here/floor.c" 2>/dev/null ||
  cc -O2 -o "$work/floor" "$here/floor.c" ||
  { echo "bench/run.sh: bench/floor.c does not build" >&2; exit 1; }
floor_args=(--floor "$work/floor")
# Both tools run on one CPU (the last one; the delayed responder on the one
# before): the medians do not move, the tail shrinks a lot.
ncpu=$(nproc)
cpu=${CPU:-$((ncpu - 1))}
[ "$cpu" = none ] && cpu=-1
responder_cpu=()
if [ "$cpu" -ge 1 ]; then responder_cpu=(taskset -c $((cpu - 1))); fi
# VARIANTS=patched: the committed tree (git archive HEAD) built again and
# linked -static.  A variant that cannot be built ends the run: a table
# without the row asked for would read as a measurement.
build_variant() { # name [cmake args]
  local name=$1 dir="$work/variant-$1"
  shift
  mkdir -p "$dir"
  git -C "$repo" archive HEAD | tar -x -C "$dir"
  cmake -S "$dir" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DHOPSCOPE_TESTS=OFF "$@" \
    >/dev/null
  cmake --build "$dir/build" -j "$(nproc)" >/dev/null 2>"$dir/build.log" || {
    echo "bench/run.sh: variant $name does not build:" >&2
    cat "$dir/build.log" >&2
    exit 1
  }
  variant_args+=(--variant "$name=$dir/build/hopscope")
}
variant_args=()
for variant in ${VARIANTS:-}; do
  if [ "$variant" = patched ]; then
    echo "building the variant (static)" >&2
    build_variant static -DCMAKE_EXE_LINKER_FLAGS=-static
  else
    [ -x "${variant#*=}" ] || { echo "bench/run.sh: variant $variant: no such program" >&2; exit 1; }
    variant_args+=(--variant "$variant")
  fi
done

measure() { # chain routers plan [extra args]
  local c=$1 n=$2 plan=$3
  shift 3
  ip netns exec "$(node_name "$c" 0 "$n")" python3 "$here/measure.py" "$plan" \
    --hopscope "$HOPSCOPE" --traceroute "$TRACEROUTE" --destination "10.$c.$((n + 1)).1" \
    --routers "$n" --runs "$runs" --small-runs "$small" --work "$work" --cpu "$cpu" \
    --out "$results/$plan-$n.json" "${floor_args[@]}" "${variant_args[@]}" "$@"
}

echo "building namespace routes (prefix $prefix)" >&2
make_chain 1 28
make_chain 2 8
make_chain 3 18
make_chain 4 0 late
# Chain 5 keeps Linux's ICMP limits; its destination has five addresses,
# five hosts behind the same three routers.
make_chain 5 3 "" limits
ration_hosts=10.5.4.1
for ((i = 11; i <= 14; i++)); do
  ip -n "$(node_name 5 4 3)" addr add "10.5.4.$i/24" dev l
  ration_hosts+=",10.5.4.$i"
done
name_chain 1 28
for chain in "1 28" "2 8" "3 18"; do check_chain $chain; done
# (chain 5 is not checked: the check itself would spend its routers' budgets)
make_chain6 6 28
check_chain 6 28 -6

# The destination of chain 4 ignores echo requests in the kernel; this
# program answers each one 20 ms late.
ready="$work/responder.ready"
ip netns exec "$(node_name 4 1 0)" "${responder_cpu[@]}" python3 "$here/responder.py" --delay-ms 20 \
  --lifetime 1800 --ready "$ready" &
helpers+=($!)
for ((i = 0; i < 100; i++)); do [ -e "$ready" ] && break; sleep 0.05; done
[ -e "$ready" ] || { echo "bench/run.sh: the delayed responder did not start" >&2; exit 1; }

if [ "$mode" = exec ]; then
  export BENCH_HOPSCOPE="$HOPSCOPE" BENCH_TRACEROUTE="$TRACEROUTE" BENCH_WORK="$work"
  export BENCH_SRC="$(node_name 1 0 28)" BENCH_DST=10.1.29.1 BENCH_HOP1=10.1.1.1
  export BENCH_LATE_SRC="$(node_name 4 0 0)" BENCH_LATE_DST=10.4.1.1
  export BENCH_FLOOR="$work/floor"
  status=0
  "$@" || status=$?
  exit "$status"
fi

echo "measuring with $runs runs a series ($small for the growth series)" >&2
measure 1 28 main
measure 2 8 routers
measure 3 18 routers
measure 4 0 late
ration_runs=${RATION_RUNS:-$([ -n "$quick" ] && echo 2 || echo 5)}
measure 5 3 ration --hosts "$ration_hosts" --small-runs "$ration_runs"
measure 6 28 ipv6 --destination fd00:6:29::1 --ipv6

settings=""
for name in QUICK RUNS SMALL_RUNS RATION_RUNS CPU VARIANTS; do
  if [ -n "${!name:-}" ]; then settings+="$name=$(printf %q "${!name}") "; fi
done
keep=${RESULTS_DIR:-$repo/build-bench/bench-results}
mkdir -p "$keep" && cp "$results"/*.json "$keep"/
python3 "$here/report.py" --results "$results" --markdown "$repo/docs/performance.md" \
  --hopscope "$HOPSCOPE" --traceroute "$TRACEROUTE" --command "sudo ${settings}bench/run.sh" \
  --commit "$commit"
