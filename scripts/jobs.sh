# Sourced by the build scripts. build_jobs [WHAT] prints how many jobs (compile jobs, or the
# WHAT named, e.g. "fuzz runs") to run at once, and
# says on standard error which cap it took: the cores ($JOBS when set, else nproc) or the
# memory free now (MemAvailable / $MEM_PER_JOB_MB, 2048 by default: an Asio/Beast unit
# takes up to 2 GB to compile, under ASan most). A build beside another one, or beside a
# person's work, then slows down instead of leaving the machine without memory.
build_jobs() {
  local what=${1:-build} cores=${JOBS:-$(nproc)} per=${MEM_PER_JOB_MB:-2048} avail_kib by_memory cap="the cores"
  [ -n "${JOBS:-}" ] && cap="JOBS"
  avail_kib=$(awk '/^MemAvailable:/ { print $2 }' "${CORVANE_MEMINFO:-/proc/meminfo}")
  by_memory=$((${avail_kib:-0} / 1024 / per))
  [ "$by_memory" -lt 1 ] && by_memory=1
  if [ "$by_memory" -lt "$cores" ]; then
    echo "$what: $by_memory parallel jobs, capped by memory ($((avail_kib / 1024)) MiB available, $per MiB a job; the cores allow $cores)" >&2
    echo "$by_memory"
  else
    echo "$what: $cores parallel jobs, capped by $cap (memory allows $by_memory)" >&2
    echo "$cores"
  fi
}
