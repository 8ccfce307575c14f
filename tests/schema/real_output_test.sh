#!/usr/bin/env bash
# Real documents from the built tool, made in network namespaces by
# tests/support/real_documents.sh, split the way the man page shows and
# validated against the schema.  Needs root (exit 77 without it).
# Usage: real_output_test.sh HOPSCOPE SCHEMA
set -u
binary=$1 schema=$2
support=$(cd "$(dirname "$0")/../support" && pwd)

command -v xmllint >/dev/null || { echo "SKIP: xmllint is not installed"; exit 77; }
command -v csplit >/dev/null || { echo "SKIP: csplit is not installed"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bash "$support/real_documents.sh" "$binary" "$tmp/runs"
status=$?
[ "$status" -eq 77 ] && exit 77
[ "$status" -eq 0 ] || { echo "FAIL: making the documents failed ($status)" >&2; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# run, documents expected, exit status expected
while read -r run documents want_status; do
  [ -f "$tmp/runs/$run.xml" ] || { fail "$run: no output"; continue; }
  got_status=$(cat "$tmp/runs/$run.status")
  [ "$got_status" = "$want_status" ] || fail "$run: exit status $got_status, not $want_status"
  mkdir -p "$tmp/split/$run"
  (cd "$tmp/split/$run" &&
    csplit --quiet --elide-empty-files --prefix=route- --suffix-format=%02d.xml \
      - '/^<?xml /' '{*}' <"$tmp/runs/$run.xml")
  got=$(find "$tmp/split/$run" -name 'route-*.xml' | wc -l)
  [ "$got" -eq "$documents" ] || fail "$run: $got documents, not $documents"
  for doc in "$tmp/split/$run"/route-*.xml; do
    [ -f "$doc" ] || continue
    if ! xmllint --noout --schema "$schema" "$doc" 2>"$tmp/lint.err"; then
      fail "$run: $(basename "$doc") does not validate: $(cat "$tmp/lint.err")"
      cat "$doc" >&2
    fi
  done
done <<'RUNS'
direct 1 0
named 1 0
escaped 1 0
routed 1 0
quiet 1 0
limit 1 0
nohops 1 0
stream 2 1
nosocket 1 1
timeout 1 0
routed6 1 0
named6 1 0
loop6 1 0
RUNS

# A trace killed mid-way leaves a document that is not even well-formed.
if [ -f "$tmp/runs/cut.xml" ]; then
  grep -q '<count>2</count>' "$tmp/runs/cut.xml" || fail "cut: the trace was killed before hop 2"
  xmllint --noout --schema "$schema" "$tmp/runs/cut.xml" 2>/dev/null
  status=$?
  [ "$status" -eq 1 ] || fail "cut: xmllint exited $status on a cut-short document, not 1"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "schema, real output: all checks passed"
