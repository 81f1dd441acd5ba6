#!/usr/bin/env bash
# The build scripts' parallel jobs fit the memory free as well as the cores, and say
# which cap they took. Usage: build_jobs.test.sh SOURCE_DIR
set -uo pipefail
source "$1/scripts/jobs.sh"
meminfo=$(mktemp)
trap 'rm -f "$meminfo" "$meminfo.said"' EXIT
export CORVANE_MEMINFO=$meminfo
fail=0
# check MEMAVAILABLE_KIB JOBS MEM_PER_JOB_MB EXPECTED_JOBS TEXT
check() {
  printf 'MemTotal: 25165824 kB\nMemAvailable: %s kB\n' "$1" >"$meminfo"
  local out said
  out=$(JOBS=$2 MEM_PER_JOB_MB=$3 build_jobs 2>"$meminfo.said")
  said=$(cat "$meminfo.said")
  if [ "$out" != "$4" ] || ! grep -Fq -- "$5" <<<"$said"; then
    echo "FAIL: $1 KiB free, JOBS=$2, $3 MiB a job: $out jobs, \"$said\"; wanted $4 and \"$5\""; fail=1
  else
    echo "ok: $1 KiB free, JOBS=$2: $out jobs ($said)"
  fi
}
check 8388608 15 "" 4 "capped by memory (8192 MiB available, 2048 MiB a job; the cores allow 15)"
check 8388608 15 1024 8 "capped by memory"
check 67108864 4 "" 4 "capped by JOBS (memory allows 32)"
check 524288 15 "" 1 "1 parallel jobs, capped by memory"
exit $fail
