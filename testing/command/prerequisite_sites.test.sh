#!/usr/bin/env bash
# Every suite that needs a program the machine may lack follows the one prerequisite
# rule: without the program it skips when run by hand, and fails with the reason under
# the test command (CORVANE_REQUIRE_PREREQUISITES=1). Each suite runs here with a PATH
# that holds neither node nor chromium.
# Usage: prerequisite_sites.test.sh NODE SOURCE_DIR GTEST_BINARY:FILTER...
set -uo pipefail
node=$1 src=$2
shift 2
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
reason="(a prerequisite: CORVANE_REQUIRE_PREREQUISITES is set)"
fail=0
# check NAME COMMAND...: fails under the test command with the reason, skips by hand.
check() {
  local name=$1 out code
  shift
  out=$(cd "$empty" && env -i PATH="$empty" HOME="$empty" CORVANE_REQUIRE_PREREQUISITES=1 "$@" 2>&1)
  code=$?
  if [ "$code" = 0 ] || ! grep -Fq -- "$reason" <<<"$out" || grep -Eq '^\[  SKIPPED \]|^# skipped [1-9]|^\[  PASSED  \] [1-9]|^# pass [1-9]' <<<"$out"; then
    echo "FAIL: $name did not fail with the reason under the test command (exit $code):"
    echo "$out" | tail -30
    fail=1
    return
  fi
  out=$(cd "$empty" && env -i PATH="$empty" HOME="$empty" "$@" 2>&1)
  code=$?
  if [ "$code" != 0 ] || ! grep -Eq '^\[  SKIPPED \] [1-9]|^# skipped [1-9]' <<<"$out"; then
    echo "FAIL: $name did not skip when run by hand (exit $code):"
    echo "$out" | tail -30
    fail=1
    return
  fi
  echo "ok: $name"
}
for site in "$@"; do
  check "${site##*/}" "${site%%:*}" --gtest_filter="${site#*:}"
done
for page in page token machines offline; do
  check "hub page $page" "$node" --test --test-reporter=tap "$src/testing/hub_page/$page.test.mjs"
done
exit $fail
