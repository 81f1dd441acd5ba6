# The daemon's loopback server against bare Beast servers in the same run.
corvane_bench(bench_daemon SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_daemon.cpp DEPS tavik_daemon tavik_config corvane_base)
if(TARGET bench_daemon AND TARGET corvane-host)
  add_dependencies(bench_daemon corvane-host)
endif()
