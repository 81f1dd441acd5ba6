#!/usr/bin/env bash
# scripts/ctest.sh's verdict, on a folder of tiny tests: a test that fails in the parallel
# run fails the run even when it passes alone, unless the quarantine list names it with a
# reason and an issue; both runs' output is printed either way.
# Usage: ctest_verdict.test.sh SOURCE_DIR
set -uo pipefail
script=$1/scripts/ctest.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Fails the first time it runs in its folder, passes after: what load does to a tight bound.
flaky='add_test(Flaky /bin/sh -c "if [ -e marker ]; then echo second run; else touch marker; echo first run; exit 1; fi")'
steady='add_test(Steady /bin/true)'
broken='add_test(Broken /bin/sh -c "echo broken run; exit 1")'
good_entry='Flaky | fails under load: its bound is too tight | issue 7'
fail=0
# check NAME TESTS QUARANTINE-ENTRY EXPECTED-EXIT TEXT...: each TEXT must be in the output.
check() {
  local name=$1 tests=$2 entry=$3 want=$4
  shift 4
  local d=$work/${name// /_}
  mkdir -p "$d"
  printf '%s\n' "$tests" >"$d/CTestTestfile.cmake"
  printf '# a comment line\n\n%s\n' "$entry" >"$d/quarantine.txt"
  local out got
  out=$(cd "$d" && CORVANE_QUARANTINE="$d/quarantine.txt" CTEST_REPORT=/dev/null JOBS=2 bash "$script" . 30 2>&1)
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: exit $got, wanted $want"; echo "$out"; fail=1; return
  fi
  for n in "$@"; do
    if ! grep -Fq -- "$n" <<<"$out"; then echo "FAIL: $name: no \"$n\" in:"; echo "$out"; fail=1; return; fi
  done
  echo "ok: $name"
}
two=$'\n'
check "all pass" "$steady" "" 0
check "a failure under load fails the run" "$flaky$two$steady" "" 1 \
  "first run" "second run" "FAILED in . (in the parallel run; passed alone): Flaky"
check "a quarantined failure does not" "$flaky$two$steady" "$good_entry" 0 \
  "first run" "second run" "QUARANTINED in . (failed in the parallel run, passed alone"
check "the quarantine covers only its test" "$flaky$two$broken" "$good_entry" 1 \
  "FAILED in . (in the parallel run; failed alone too): Broken" "broken run"
check "an entry without an issue is refused" "$steady" "Flaky | too tight" 1 "entries without a reason or an issue"
check "an entry without a reason is refused" "$steady" "Flaky |  | issue 7" 1 "entries without a reason or an issue"
exit $fail
