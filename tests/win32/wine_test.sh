#!/usr/bin/env bash
# Runs the Windows build under Wine in network namespaces of its own:
#   wine_test.sh PATH-OF-HOPSCOPE.EXE [PATH-OF-LINUX-HOPSCOPE]
# With the Linux build given, both must write the same text.  Exits 77
# (skipped) without root or without a 32-bit Wine.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 PATH-OF-HOPSCOPE.EXE [PATH-OF-LINUX-HOPSCOPE]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  # Namespaces need root, and Wine sees time-exceeded answers only on a raw socket.
  echo "SKIP: needs root"
  exit 77
fi
for program in wine wineserver python3 ip; do
  if ! command -v "$program" >/dev/null; then
    echo "SKIP: $program is not installed"
    exit 77
  fi
done
# Debian's wine runs /usr/lib/wine/wine, from wine32:i386, for a 32-bit prefix.
if [ -e /usr/lib/wine/wine64 ] && [ ! -e /usr/lib/wine/wine ]; then
  echo "SKIP: no 32-bit Wine (wine32:i386) is installed"
  exit 77
fi

exe=$(realpath "$1")
linux=""
if [ $# -ge 2 ] && [ -n "$2" ]; then linux=$(realpath "$2"); fi

# Prefix, Wine's server directory and every output file live here.
work=$(mktemp -d "${TMPDIR:-/tmp}/hopscope-wine.XXXXXX")
export WINEPREFIX="$work/prefix" TMPDIR="$work" WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko set-up at prefix creation, and no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  # The test stops Wine itself; this is for a test that was killed.
  if [ -d "$WINEPREFIX" ]; then wineserver -k >/dev/null 2>&1; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

python3 "$here/test_wine.py" "$exe" "$linux" "${@:3}"
