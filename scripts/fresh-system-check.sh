#!/usr/bin/env bash
# Runs the README's set-up commands, as written, on a new Debian 12 system:
# a minimal root file system (mmdebstrap, variant minbase, what a debian:12
# container holds) made from the apt sources this machine is configured
# with, and a clean clone of this checkout's HEAD in it.  Nothing the host
# has installed by hand can help: a program that a script forgets to install
# is missing there.
#   scripts/fresh-system-check.sh [--win32]
# --win32 also runs the Windows tests (tests/win32/run.sh --install) there.
# Needs root.  Everything runs in a mount and PID namespace of its own, so
# that every mount, network namespace and process made inside goes when it
# ends; the scratch folder is removed whatever happens.  Progress goes to
# standard error; standard output gets one closing line.
set -euo pipefail
started=$(date +%s)
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/common.sh"

win32=no
for argument in "$@"; do
  case $argument in
  --win32) win32=yes ;;
  *) echo "usage: $0 [--win32]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
command -v mmdebstrap >/dev/null || install_packages mmdebstrap
command -v unshare >/dev/null && command -v git >/dev/null

elapsed() {
  local seconds=$(($(date +%s) - started))
  printf '%dm%02ds' $((seconds / 60)) $((seconds % 60))
}

work=$(mktemp -d /var/tmp/hopscope-fresh.XXXXXX)
root=$work/root
passed=$work/passed
: >"$passed"
finished=no

cleanup() {
  local status=$? pid
  set +e
  local done_steps
  done_steps=$(paste -sd, "$passed" 2>/dev/null | sed 's/,/; /g')
  # The PID namespace takes its processes with it; this catches any that a
  # killed run left behind.
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && kill -KILL "${pid#/proc/}" 2>/dev/null
  done
  # The mounts were made in the private mount namespace, which is gone now;
  # lazily detach anything that still shows here before removing the tree.
  findmnt -rn -o TARGET | grep -F "$root" | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null || true
  done
  if findmnt -rn -o TARGET | grep -qF "$root"; then
    echo "fresh-system-check: mounts are left under $root; not removing it" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  if [ "$finished" = no ]; then
    echo "fresh Debian 12 system: FAILED (status $status) after $(elapsed);" \
      "passed: ${done_steps:-nothing}"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# This machine's apt sources, as one-line entries: sources.list, *.list and
# deb822 *.sources files (only deb entries that are not disabled).
sources=$work/sources.list
{
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && grep -E '^[[:space:]]*deb[[:space:]]' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk '
      function flush(  n, m, i, j, u, s, options) {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && suites != "") {
          options = signed ~ /^\// ? "[signed-by=" signed "] " : ""
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++)
            for (j = 1; j <= m; j++)
              print "deb " options u[i] " " s[j] " " components
        }
        types = uris = suites = components = signed = enabled = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { next }
      {
        colon = index($0, ":")
        key = tolower(substr($0, 1, colon - 1))
        value = substr($0, colon + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", value); gsub(/[ \t]+/, " ", value)
        if (key == "types") types = value
        else if (key == "uris") uris = value
        else if (key == "suites") suites = value
        else if (key == "components") components = value
        else if (key == "signed-by") signed = value
        else if (key == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$file"
  done
} >"$sources"
if ! grep -q . "$sources"; then
  echo "fresh-system-check: no apt source is configured on this machine" >&2
  exit 1
fi
echo "fresh-system-check: apt sources:" >&2
sed 's/^/  /' "$sources" >&2

mmdebstrap --variant=minbase bookworm "$root" "$sources" >&2
echo mmdebstrap >>"$passed"

# What a running system has and a bare root file system lacks.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
cat /etc/resolv.conf >"$root/etc/resolv.conf"

# A clean clone of the commit checked out here: what is not committed is not
# tested.
head=$(git -C "$repo" rev-parse HEAD)
git -c safe.directory='*' clone --quiet --no-hardlinks --no-checkout "$repo" "$root/root/hopscope"
git -c safe.directory='*' -C "$root/root/hopscope" checkout --quiet --detach "$head"
echo "fresh-system-check: testing $(git -C "$repo" log -1 --format='%h %s' "$head")" >&2

steps=("./scripts/run.sh 127.0.0.1 > route.xml" "./scripts/test.sh")
[ "$win32" = yes ] && steps+=("bash tests/win32/run.sh --install")

# Inside: "/" a mount point of its own (ip netns exec remounts it), /proc,
# /sys, /dev with /dev/pts, and a /run of its own for /run/netns.  The
# report must be the only thing run.sh writes on standard output.  The
# suite must have run whole: a namespace test that skips proves nothing.
unshare --mount --pid --fork --kill-child --propagation private -- bash -s "$root" "$passed" "${steps[@]}" >&2 <<'INSIDE'
set -euo pipefail
root=$1 passed=$2
shift 2
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$root/run"
inside() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/hopscope && $1"
}
for step in "$@"; do
  echo "fresh-system-check: # $step" >&2
  case $step in
  # Its standard output kept apart, to be checked below.
  ./scripts/test.sh) inside "set -o pipefail; $step | tee test-results.txt" ;;
  *) inside "$step" ;;
  esac
  case $step in
  *route.xml*)
    inside 'head -n 1 route.xml | grep -qx "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" &&
            grep -q "<ip>127.0.0.1</ip>" route.xml' ||
      { echo "fresh-system-check: route.xml is not the report alone:" >&2; head -n 5 "$root/root/hopscope/route.xml" >&2; exit 1; }
    ;;
  ./scripts/test.sh)
    inside 'xmllint --noout route.xml'
    # The results alone: no line of a build or of CMake's configuring.
    if grep -E '^\[ *[0-9]+%\] |^-- |^g?make(\[[0-9]+\])?: ' "$root/root/hopscope/test-results.txt" >&2; then
      echo "fresh-system-check: ./scripts/test.sh wrote more than the results on standard output" >&2
      exit 1
    fi
    for log in build/Testing/Temporary/LastTest.log build-sanitize/Testing/Temporary/LastTest.log; do
      if grep -E '^SKIP|skipped=|\*\*\*Skipped' "$root/root/hopscope/$log" >&2; then
        echo "fresh-system-check: tests were skipped (see $log)" >&2
        exit 1
      fi
    done
    ;;
  esac
  echo "$step" >>"$passed"
done
INSIDE

tests=$(grep -c '^[0-9]*/[0-9]* Testing:' "$root/root/hopscope/build/Testing/Temporary/LastTest.log" || true)
finished=yes
echo "fresh Debian 12 system: $(sed 1d "$passed" | paste -sd';' | sed 's/;/; /g') passed" \
  "(${tests} tests, none skipped, also under the sanitizers) in $(elapsed)"
