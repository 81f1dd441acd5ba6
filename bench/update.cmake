# Self-update: download_and_replace of a 50 MB release from a loopback server
# against curl -o plus sha256sum of the same file in the same run.
corvane_bench(bench_update SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_update.cpp DEPS runner_update corvane_base)
