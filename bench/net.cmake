find_package(CURL REQUIRED)
corvane_bench(bench_net SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_net.cpp DEPS desktop_http corvane_fake_api CURL::libcurl)
corvane_bench(bench_upload_rss SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_upload_rss.cpp DEPS desktop_http corvane_fake_api)
