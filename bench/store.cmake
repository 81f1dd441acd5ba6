corvane_bench(bench_store SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_store.cpp DEPS desktop_storage)
