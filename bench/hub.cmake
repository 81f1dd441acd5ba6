# Machines per hub against a bare Beast server holding the same sockets.
corvane_bench(bench_hub SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_hub.cpp DEPS tavik_hub corvane_testsupport)
