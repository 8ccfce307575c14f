#!/usr/bin/env bash
# The man page renders without a warning, and describes every option the
# command line knows, the namespace the documents use and this version.
# Usage: man_page_test.sh SOURCE_DIR VERSION
set -u
source=$1 version=$2
page=$source/man/hopscope.1

if ! command -v groff >/dev/null; then
  echo "SKIP: groff is not installed"
  exit 77
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
if command -v mandoc >/dev/null; then
  lint=$(mandoc -T lint -W warning "$page" 2>&1)
  [ -z "$lint" ] || fail "mandoc warns: $lint"
fi
text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
[ -n "$text" ] || fail "the man page renders to nothing"

grep -q "^\.TH HOPSCOPE 1 [^ ]* \"hopscope $version\"" "$page" ||
  fail "the title line does not name hopscope $version"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT "EXIT STATUS" PRIVILEGES EXAMPLES CAVEATS; do
  grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" || fail "no $section section"
done

# Every option letter the command line reads has its own entry: the
# letters and their values' names from the walk's table of options.
options=$(sed -n "s/^ *{'\(.\)', \(nullptr\|\"\([a-z]*\)\"\),.*/\1 \3/p" "$source/src/run/usage.cpp")
[ "$(wc -l <<<"$options")" -ge 13 ] || fail "cannot read the table of options from src/run/usage.cpp"
while read -r option; do
  grep -Eq "^ *-${option}( |\$)" <<<"$text" || fail "no entry for -$option"
done <<<"$options"

# The namespace readers must use is the one the tool writes.
uri=$(sed -n 's/^#define HOPSCOPE_WEB_PAGE "http:\/\/" HOPSCOPE_WEB_HOST "\(.*\)"$/\1/p' \
  "$source/src/common/settings.h")
web_host=$(sed -n 's/^#define HOPSCOPE_WEB_HOST "\(.*\)"$/\1/p' "$source/src/common/settings.h")
if [ -n "$uri" ] && [ -n "$web_host" ]; then
  grep -qF "xmlns=\"http://$web_host$uri\"" "$page" || fail "the example's namespace is not http://$web_host$uri"
else
  fail "cannot read the namespace from src/common/settings.h"
fi
for word in 'cap_net_raw+ep' 'ping_group_range' '<ip>error</ip>' '!Unknown!'; do
  grep -qF -- "$word" "$page" || fail "the man page never mentions $word"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "man page: all checks passed"
