#!/usr/bin/env bash
# Debian's package checker on the package that `cpack -G DEB` builds, at
# every level it reports by default and the pedantic one: no error, no
# warning, no note.  Among others it checks that the binary is stripped and
# hardened (fortified, stack protector, PIE, full RELRO with immediate
# binding), the man page and changelog compressed, the copyright file there.
# Usage: lintian_test.sh BUILD_DIR CPACK
set -u
. "$(dirname "$0")/make_deb.sh"
build=$1 cpack=$2

if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed (Debian: lintian)"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
make_deb "$cpack" "$build" "$tmp"

# lintian says on standard error that it runs as root; its findings are on
# standard output.
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" >"$tmp/tags" \
  2>"$tmp/lintian.err"
status=$?
cat "$tmp/tags"
if [ "$status" -ne 0 ] || [ -s "$tmp/tags" ]; then
  cat "$tmp/lintian.err" >&2
  echo "FAIL: lintian exited $status on $(basename "$deb")" >&2
  exit 1
fi
echo "lintian: $(basename "$deb") is clean (pedantic)"
