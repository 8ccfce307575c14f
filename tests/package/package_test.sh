#!/usr/bin/env bash
# Installs to a scratch prefix, builds the Debian package with CPack and
# inspects it with dpkg-deb; runs the postinst against an extracted copy
# with stand-ins for setcap.  Needs no root and sends no packet.
# Usage: package_test.sh BUILD_DIR CMAKE CPACK VERSION SOURCE_DIR
set -u
build=$1 cmake=$2 cpack=$3 version=$4 source=$5

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# ---- cmake --install -------------------------------------------------------
prefix=$tmp/prefix
if ! "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
fi
installed=$(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')
want="./bin/hopscope ./share/doc/hopscope/changelog.gz ./share/doc/hopscope/copyright"
want="$want ./share/doc/hopscope/examples/README.md"
want="$want ./share/doc/hopscope/examples/hopscope_reader.py"
want="$want ./share/hopscope/hopscope.schema.json ./share/hopscope/hopscope.xsd"
want="$want ./share/man/man1/hopscope.1.gz "
[ "$installed" = "$want" ] || fail "installed files are [$installed]"
[ -x "$prefix/bin/hopscope" ] || fail "installed bin/hopscope is not executable"
gzip -dc "$prefix/share/man/man1/hopscope.1.gz" | cmp -s - "$source/man/hopscope.1" ||
  fail "installed man page differs from man/hopscope.1"
for pair in share/hopscope/hopscope.xsd:docs/hopscope.xsd \
  share/hopscope/hopscope.schema.json:docs/hopscope.schema.json \
  share/doc/hopscope/examples/hopscope_reader.py:examples/hopscope_reader.py; do
  cmp -s "$prefix/${pair%%:*}" "$source/${pair#*:}" || fail "installed ${pair%%:*} differs from ${pair#*:}"
done
# Both families, in the changelog as in the description.
gzip -dc "$prefix/share/doc/hopscope/changelog.gz" | tr '\n' ' ' | grep -q 'IPv4 and IPv6' ||
  fail "the changelog does not name both families"
# gzip -9n: no file name and no time stamp in the header, so that two builds
# give the same bytes.
for gz in share/man/man1/hopscope.1.gz share/doc/hopscope/changelog.gz; do
  header=$(od -An -tx1 -N8 "$prefix/$gz" | tr -d ' \n')
  [ "$header" = 1f8b080000000000 ] || fail "$gz has the gzip header [$header], not one without name or time"
done
gzip -dc "$prefix/share/doc/hopscope/changelog.gz" | head -n 1 |
  grep -qx "hopscope ($version) [a-z]*; urgency=[a-z]*" ||
  fail "the changelog does not start with an entry for $version"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$prefix/share/doc/hopscope/copyright" || fail "the copyright file is not machine-readable"
sed -n '/^Permission/,$p' "$source/LICENSE" >"$tmp/license"
sed -n '/^ Permission/,$p' "$prefix/share/doc/hopscope/copyright" | sed 's/^ //; s/^\.$//' |
  cmp -s - "$tmp/license" || fail "the copyright file's licence text is not the one in LICENSE"
# No arguments: the usage text and status 2, before any socket is opened.
"$prefix/bin/hopscope" >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" -eq 2 ] || fail "installed hopscope without arguments exited $status, not 2"
[ -s "$tmp/out" ] && fail "installed hopscope without arguments wrote to standard output"
grep -q '^Usage: hopscope ' "$tmp/err" || fail "installed hopscope wrote no usage text"
# --version: the package's version, on standard output.
[ "$("$prefix/bin/hopscope" --version 2>&1)" = "hopscope $version" ] ||
  fail "installed hopscope --version does not say hopscope $version"

# ---- cpack -G DEB ----------------------------------------------------------
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/cpack" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack -G DEB failed"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$tmp/cpack/hopscope_${version}_${arch}.deb
debs=$(find "$tmp/cpack" -maxdepth 1 -name '*.deb' | wc -l)
[ "$debs" -eq 1 ] || fail "cpack made $debs packages, not 1"
if [ ! -f "$deb" ]; then
  ls "$tmp/cpack" >&2
  fail "no $deb"
  exit 1
fi

# Contents: exactly the binary, the man page, the changelog and the
# copyright file, owned by root, usual modes.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort >"$tmp/files"
cat >"$tmp/files.want" <<'LIST'
-rw-r--r-- root/root ./usr/share/doc/hopscope/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/hopscope/copyright
-rw-r--r-- root/root ./usr/share/doc/hopscope/examples/README.md
-rw-r--r-- root/root ./usr/share/doc/hopscope/examples/hopscope_reader.py
-rw-r--r-- root/root ./usr/share/hopscope/hopscope.schema.json
-rw-r--r-- root/root ./usr/share/hopscope/hopscope.xsd
-rw-r--r-- root/root ./usr/share/man/man1/hopscope.1.gz
-rwxr-xr-x root/root ./usr/bin/hopscope
LIST
sort -o "$tmp/files.want" "$tmp/files.want"
diff -u "$tmp/files.want" "$tmp/files" >&2 || fail "package contents differ"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
while read -r name want; do
  got=$(field "$name")
  [ "$got" = "$want" ] || fail "control field $name is [$got], not [$want]"
done <<FIELDS
Package hopscope
Version $version
Architecture $arch
Section net
FIELDS
depends=$(field Depends)
case ", $depends," in
*", libcap2-bin,"* | *", libcap2-bin ("*) ;;
*) fail "Depends [$depends] does not name libcap2-bin" ;;
esac
# The libraries come from the binary (dpkg-shlibdeps), not from a list.
case ", $depends," in
*", libc6 (>= "*) ;;
*) fail "Depends [$depends] does not name libc6 with a version from dpkg-shlibdeps" ;;
esac
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
field Description | head -n 1 | grep -q 'IPv4 and IPv6' || fail "the description does not name both families"

# The maintainer scripts: only a postinst, executable, valid sh.
control=$tmp/control
dpkg-deb -e "$deb" "$control"
scripts=$(cd "$control" && ls | grep -Ev '^(control|md5sums)$' | tr '\n' ' ')
[ "$scripts" = "postinst " ] || fail "maintainer scripts are [$scripts], not [postinst ]"
postinst=$control/postinst
[ -x "$postinst" ] || fail "postinst is not executable"
sh -n "$postinst" || fail "postinst is not valid sh"
grep -q 'setcap cap_net_raw+ep' "$postinst" || fail "postinst does not run setcap cap_net_raw+ep"
grep -q '/usr/bin/hopscope' "$postinst" || fail "postinst does not name /usr/bin/hopscope"
( cd "$control" && dpkg-deb -x "$deb" "$tmp/md5root" && cd "$tmp/md5root" &&
  md5sum -c --quiet "$control/md5sums" ) || fail "md5sums do not match the files"

# ---- the postinst against an extracted tree, with stand-in setcaps ---------
# Each case: name, postinst argument, what the stand-in setcap does (ok,
# fails, absent), whether it must be called, whether a warning is expected.
root=$tmp/root
dpkg-deb -x "$deb" "$root"
file -b "$root/usr/bin/hopscope" | grep -q ', stripped' || fail "the packaged binary is not stripped"
fakebin=$tmp/fakebin
mkdir -p "$fakebin"
while read -r name argument setcap_does want_call want_warning; do
  rm -f "$fakebin/setcap" "$tmp/setcap.calls"
  case $setcap_does in
  ok) printf '#!/bin/sh\necho "$*" >>"%s"\nexit 0\n' "$tmp/setcap.calls" >"$fakebin/setcap" ;;
  fails) printf '#!/bin/sh\necho "$*" >>"%s"\necho "Failed to set capabilities" >&2\nexit 1\n' \
           "$tmp/setcap.calls" >"$fakebin/setcap" ;;
  absent) ;;
  esac
  [ -f "$fakebin/setcap" ] && chmod +x "$fakebin/setcap"
  # Only the stand-in directory on PATH: the real setcap must not be found.
  DPKG_ROOT=$root PATH=$fakebin /bin/sh "$postinst" "$argument" >"$tmp/pi.out" 2>"$tmp/pi.err"
  status=$?
  [ "$status" -eq 0 ] || fail "$name: postinst exited $status"
  calls=$(cat "$tmp/setcap.calls" 2>/dev/null)
  if [ "$want_call" = yes ]; then
    [ "$calls" = "cap_net_raw+ep $root/usr/bin/hopscope" ] ||
      fail "$name: setcap was called with [$calls]"
  else
    [ -z "$calls" ] || fail "$name: setcap was called with [$calls]"
  fi
  if [ "$want_warning" = yes ]; then
    grep -q "could not give $root/usr/bin/hopscope the cap_net_raw capability" "$tmp/pi.err" ||
      fail "$name: no warning on standard error: [$(cat "$tmp/pi.err")]"
  else
    [ -s "$tmp/pi.err" ] && fail "$name: unexpected standard error: [$(cat "$tmp/pi.err")]"
  fi
  [ -x "$root/usr/bin/hopscope" ] || fail "$name: the binary lost its execute bit"
done <<'CASES'
configure-setcap-works configure ok yes no
configure-setcap-fails configure fails yes yes
configure-without-setcap configure absent no yes
abort-upgrade abort-upgrade ok no no
abort-remove abort-remove ok no no
CASES

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package: all checks passed"
