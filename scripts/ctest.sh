#!/usr/bin/env bash
# Runs a build folder's tests: ctest DIR TIMEOUT [ctest arguments...].
# The whole suite runs in parallel on a machine that may be shared. A test that fails
# there fails the run, even when it passes alone: load exposes real faults. Each failed
# test runs once more on its own, for diagnosis: both runs' output is printed. Only a
# test named in the quarantine list ($CORVANE_QUARANTINE, else scripts/quarantine.txt)
# with its reason and the issue of its mend does not fail the run. Every failure is
# named in $CTEST_REPORT (and on standard output).
set -uo pipefail
dir=$1 timeout=$2
shift 2
report=${CTEST_REPORT:-/dev/null}
quarantine=${CORVANE_QUARANTINE:-$(cd "$(dirname "$0")" && pwd)/quarantine.txt}
cd "$dir" || exit 1

# The quarantined names, one a line; an entry without a reason or an issue is refused.
quarantined=$(awk -F' *[|] *' '
  /^[[:space:]]*(#|$)/ { next }
  NF != 3 || $2 == "" || $3 !~ /^issue [0-9]+$/ {
    printf "%s:%d: not \"<test> | <reason> | issue <number>\": %s\n", FILENAME, FNR, $0 > "/dev/stderr"; bad = 1; next
  }
  { sub(/^[[:space:]]+/, "", $1); print $1 }
  END { exit bad }' "$quarantine") || {
  echo "the quarantine list $quarantine has entries without a reason or an issue" | tee -a "$report"
  exit 1
}

if ctest --no-tests=error --output-on-failure -j"${JOBS:-$(nproc)}" --timeout "$timeout" "$@"; then
  exit 0
fi
failed=Testing/Temporary/LastTestsFailed.log
if [ ! -s "$failed" ]; then
  echo "ctest in $dir failed before any test ran" | tee -a "$report"
  exit 1
fi
names=$(cut -d: -f2- "$failed")
parallel_log=$(mktemp)
trap 'rm -f "$parallel_log"' EXIT
cp Testing/Temporary/LastTest.log "$parallel_log"

# One test's output from a ctest log.
output_of() {
  awk -v name="$1" '
    /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); mine = ($0 == name); on = 0; next }
    mine && /^Output:$/ { getline; on = 1; next }
    /^<end of output>$/ { on = 0 }
    on' "$2"
}

echo "== $dir: failed in the parallel run, run again one at a time for diagnosis: $(echo $names)"
# ctest leaves the list of failed tests as it was when all of them pass.
alone_failed=
ctest --no-tests=error --rerun-failed --timeout "$timeout" "$@" >/dev/null 2>&1 || alone_failed=$(cut -d: -f2- "$failed")
status=0
while IFS= read -r name; do
  if grep -Fxq -- "$name" <<<"$alone_failed"; then alone="failed alone too"; else alone="passed alone"; fi
  echo "---- $name: output in the parallel run"
  output_of "$name" "$parallel_log"
  echo "---- $name: output alone ($alone)"
  output_of "$name" Testing/Temporary/LastTest.log
  if grep -Fxq -- "$name" <<<"$quarantined"; then
    echo "QUARANTINED in $dir (failed in the parallel run, $alone; listed in $quarantine): $name" | tee -a "$report"
  else
    echo "FAILED in $dir (in the parallel run; $alone): $name" | tee -a "$report"
    status=1
  fi
done <<<"$names"
exit $status
