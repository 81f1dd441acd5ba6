# The server-sent event decoder on 64 MiB of hint frames in 1-16 KiB chunks against a
# memchr line splitter over the same bytes.
corvane_bench(bench_sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sync.cpp
  DEPS desktop_core_sync)
