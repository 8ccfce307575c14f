#!/usr/bin/env bash
# As root: builds the Debian package, extracts it into a scratch root, runs
# its postinst there with the real setcap (DPKG_ROOT points it at the
# scratch root), and checks that the capability is what lets an ordinary
# user trace: in a network namespace made here, where ping sockets are
# closed to every group, the packaged binary reaches 127.0.0.1 as nobody and
# a copy without the capability cannot open a socket.
# Usage: postinst_capability_test.sh BUILD_DIR CPACK HOPSCOPE
set -u
. "$(dirname "$0")/make_deb.sh"
build=$1 cpack=$2 plain_binary=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (setcap, network namespaces)"
  exit 77
fi
for tool in ip setcap getcap setpriv dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

tmp=$(mktemp -d)
ns=hs-pkg-$$
cleanup() {
  ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
# nobody must reach both binaries.
chmod 755 "$tmp"

make_deb "$cpack" "$build" "$tmp"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
chmod 755 "$root"
binary=$root/usr/bin/hopscope

getcap "$binary" | grep -q cap_net_raw && fail "the packaged binary has a capability before the postinst"
DPKG_ROOT=$root sh "$root/DEBIAN/postinst" configure >"$tmp/pi.out" 2>"$tmp/pi.err"
status=$?
[ "$status" -eq 0 ] || fail "postinst configure exited $status: $(cat "$tmp/pi.err")"
[ -s "$tmp/pi.err" ] && fail "postinst configure warned: $(cat "$tmp/pi.err")"
caps=$(getcap "$binary")
echo "$caps" | grep -Eq 'cap_net_raw[+=]ep' || fail "getcap shows [$caps], not cap_net_raw+ep"
echo "$caps" | grep -Eq 'cap_net_raw,|,cap_' && fail "getcap shows more than cap_net_raw: [$caps]"
mode=$(stat -c %a "$binary")
[ "$mode" = 755 ] || fail "the packaged binary has mode $mode, not 755"

plain=$tmp/plain/hopscope
mkdir -p "$tmp/plain" && chmod 755 "$tmp/plain"
cp "$plain_binary" "$plain" && chmod 755 "$plain"

nobody=$(id -u nobody 2>/dev/null || echo 65534)
nogroup=$(id -g nobody 2>/dev/null || echo 65534)
ip netns add "$ns" || { echo "FAIL: cannot create network namespace $ns" >&2; exit 1; }
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="1 0"

# A runtime folder that is not nobody's: its runs keep their budgets to
# themselves and leave no table behind.
mkdir -m 700 "$tmp/runtime"
export XDG_RUNTIME_DIR="$tmp/runtime"

as_nobody() {
  ip netns exec "$ns" setpriv --reuid="$nobody" --regid="$nogroup" --clear-groups "$@"
}

as_nobody "$binary" -n -c 1 -w 1000 127.0.0.1 >"$tmp/cap.out" 2>"$tmp/cap.err"
status=$?
[ "$status" -eq 0 ] || fail "packaged binary as nobody exited $status"
[ -s "$tmp/cap.err" ] && fail "packaged binary as nobody wrote to standard error: $(cat "$tmp/cap.err")"
grep -q '<ip>127.0.0.1</ip>' "$tmp/cap.out" ||
  fail "packaged binary as nobody did not reach 127.0.0.1: $(cat "$tmp/cap.out")"
grep -q '<ip>error</ip>' "$tmp/cap.out" && fail "packaged binary as nobody ended in error"

as_nobody "$plain" -n -c 1 -w 1000 127.0.0.1 >"$tmp/plain.out" 2>"$tmp/plain.err"
status=$?
# It traces nothing, so it fails.
[ "$status" -eq 1 ] || fail "binary without the capability exited $status, not 1"
grep -q '^ping: ' "$tmp/plain.err" || fail "binary without the capability did not say why it has no socket"
tr '\n' '|' <"$tmp/plain.out" | grep -q '<count>1</count>|		<ip>error</ip>|	</hop>|</traceroute>|</urlset>|$' ||
  fail "binary without the capability did not end with the error at hop 1: $(cat "$tmp/plain.out")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "postinst capability: all checks passed"
