#!/usr/bin/env bash
# Runs hopscope in network namespaces made here and keeps what it wrote, for
# the tests that check real documents.  Needs root; exits 77 without it.
#
#   client (192.0.2.2) -- router (192.0.2.1 | 198.51.100.1) -- dest (198.51.100.2)
#          (2001:db8:2::2)         (2001:db8:2::1 | 2001:db8:3::1)   (2001:db8:3::2)
#
# hopscope runs in the client namespace, whose /etc/hosts and nsswitch.conf
# come from /etc/netns/NAME (ip netns exec mounts them): names resolve from
# that file alone, so no lookup leaves the namespace.  Addresses exist only
# inside the namespaces.
#
# Usage: real_documents.sh HOPSCOPE OUTDIR
# For each run NAME it writes OUTDIR/NAME.xml (standard output),
# NAME.err and NAME.status.
set -u
binary=$1 out=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for network namespaces"
  exit 77
fi
for tool in ip setpriv; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -x "$binary" ] || { echo "FAIL: no hopscope binary at $binary" >&2; exit 1; }

tag=$$
client=hs-doc-c-$tag router=hs-doc-r-$tag dest=hs-doc-d-$tag
etc=/etc/netns/$client
tmp=$(mktemp -d)
cleanup() {
  for ns in "$client" "$router" "$dest"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$etc" "$tmp"
}
trap cleanup EXIT

set -e
for ns in "$client" "$router" "$dest"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$client" link add c0 type veth peer name r0 netns "$router"
ip -n "$router" link add r1 type veth peer name d0 netns "$dest"
# IPv6 addresses usable at once (no duplicate address detection).
for ns in "$client" "$router" "$dest"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
done
ip -n "$client" addr add 192.0.2.2/24 dev c0
ip -n "$router" addr add 192.0.2.1/24 dev r0
ip -n "$router" addr add 198.51.100.1/24 dev r1
ip -n "$dest" addr add 198.51.100.2/24 dev d0
ip -n "$client" addr add 2001:db8:2::2/64 dev c0 nodad
ip -n "$router" addr add 2001:db8:2::1/64 dev r0 nodad
ip -n "$router" addr add 2001:db8:3::1/64 dev r1 nodad
ip -n "$dest" addr add 2001:db8:3::2/64 dev d0 nodad
ip -n "$client" link set c0 up
ip -n "$router" link set r0 up
ip -n "$router" link set r1 up
ip -n "$dest" link set d0 up
ip -n "$client" route add default via 192.0.2.1
ip -n "$dest" route add default via 198.51.100.1
ip -n "$client" -6 route add default via 2001:db8:2::1
ip -n "$dest" -6 route add default via 2001:db8:3::1
ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$router" sysctl -qw net.ipv6.conf.all.forwarding=1
ip netns exec "$router" sysctl -qw net.ipv6.icmp.ratelimit=0
# Time-exceeded answers are rate-limited by default; the runs below send
# more probes than the default lets through.
ip netns exec "$router" sysctl -qw net.ipv4.icmp_ratelimit=0
ip netns exec "$dest" sysctl -qw net.ipv4.icmp_ratelimit=0
ip netns exec "$client" sysctl -qw net.ipv4.ping_group_range="1 0"

mkdir -p "$etc"
cat >"$etc/hosts" <<'HOSTS'
127.0.0.1	localhost
127.0.0.2	odd<&>'"name
192.0.2.1	r1.hopscope.test
198.51.100.2	dest&co.hopscope.test
2001:db8:2::1	r1-6.hopscope.test
2001:db8:3::2	dest6.hopscope.test
HOSTS
printf 'hosts: files\nnetworks: files\n' >"$etc/nsswitch.conf"
set +e

chmod 755 "$tmp"
# The routers' budgets of this run alone, never another run's.
mkdir -m 700 "$tmp/runtime"
export XDG_RUNTIME_DIR="$tmp/runtime"
cp "$binary" "$tmp/hopscope"
chmod 755 "$tmp/hopscope"

run() { # NAME [setpriv options --] ARGS...
  local name=$1
  shift
  ip netns exec "$client" "$@" >"$out/$name.xml" 2>"$out/$name.err"
  echo $? >"$out/$name.status"
}
mkdir -p "$out"
run direct "$tmp/hopscope" -n -c 2 127.0.0.1
run named "$tmp/hopscope" -c 1 127.0.0.1
run escaped "$tmp/hopscope" -c 1 "odd<&>'\"name"
run routed "$tmp/hopscope" -c 2 -w 2000 198.51.100.2
run quiet "$tmp/hopscope" -q -n -c 2 -w 2000 198.51.100.2
run limit "$tmp/hopscope" -n -c 1 -m 2 -w 2000 198.51.100.2
run nohops "$tmp/hopscope" -n -m 1 198.51.100.2
run stream "$tmp/hopscope" -n -c 1 -w 2000 127.0.0.1 nosuch.hopscope.test 198.51.100.2
run nosocket setpriv --reuid=65534 --regid=65534 --clear-groups "$tmp/hopscope" -n 127.0.0.1
run routed6 "$tmp/hopscope" -c 2 -w 3000 2001:db8:3::2
run named6 "$tmp/hopscope" -c 1 -w 3000 dest6.hopscope.test
run loop6 "$tmp/hopscope" -n -c 2 ::1
# The host stops answering echo requests; the router still answers hop 1.
ip netns exec "$dest" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
run timeout "$tmp/hopscope" -n -c 2 -w 300 198.51.100.2

# A trace killed while it waits at hop 2: unbuffered, so that the document
# holds everything written up to the kill.
if command -v stdbuf >/dev/null; then
  ip netns exec "$client" stdbuf -o0 "$tmp/hopscope" -n -c 1 -w 20000 198.51.100.2 \
    >"$out/cut.xml" 2>"$out/cut.err" &
  pid=$!
  for _ in $(seq 100); do
    grep -q '<count>2</count>' "$out/cut.xml" && break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  echo $? >"$out/cut.status"
fi
exit 0
