corvane_bench(bench_outbox SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_outbox.cpp DEPS desktop_core_outbox)
