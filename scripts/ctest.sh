#!/usr/bin/env bash
# Runs a build folder's tests: ctest DIR TIMEOUT [ctest arguments...].
# The whole suite runs in parallel on a machine that may be shared. A test that fails
# there runs once more on its own; every such test is named in $CTEST_REPORT (and on
# standard output), so an intermittent fault stays visible even when its second run
# passes. A test that fails both times fails the run.
set -uo pipefail
dir=$1 timeout=$2
shift 2
report=${CTEST_REPORT:-/dev/null}
cd "$dir" || exit 1
if ctest --no-tests=error --output-on-failure -j"${JOBS:-$(nproc)}" --timeout "$timeout" "$@"; then
  exit 0
fi
failed=Testing/Temporary/LastTestsFailed.log
if [ ! -s "$failed" ]; then
  echo "ctest in $dir failed before any test ran" | tee -a "$report"
  exit 1
fi
names=$(cut -d: -f2- "$failed" | tr '\n' ' ')
echo "== $dir: failed in the parallel run, run again one at a time: $names"
if ctest --no-tests=error --output-on-failure --rerun-failed --timeout "$timeout" "$@"; then
  echo "INTERMITTENT in $dir (failed in the parallel run, passed alone): $names" | tee -a "$report"
  exit 0
fi
echo "FAILED in $dir, alone too: $(cut -d: -f2- "$failed" | tr '\n' ' ')(in the parallel run: $names)" | tee -a "$report"
exit 1
