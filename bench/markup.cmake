corvane_bench(bench_markup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_markup.cpp DEPS desktop_messages)
