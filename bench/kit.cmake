corvane_bench(bench_kit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_kit.cpp DEPS corvane_async)
