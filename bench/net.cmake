find_package(CURL REQUIRED)
corvane_bench(bench_net SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_net.cpp DEPS desktop_http corvane_fake_api CURL::libcurl)
