# The daemon's loopback server against bare Beast servers in the same run.
corvane_bench(bench_daemon SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_daemon.cpp DEPS tavik_daemon tavik_daemon_standins tavik_config corvane_base)
if(TARGET bench_daemon AND TARGET corvane-host)
  add_dependencies(bench_daemon corvane-host)
endif()
# The scripted agent of the live event latency benchmark (not a benchmark itself).
if(CORVANE_BENCH)
  add_executable(latency-agent ${CMAKE_CURRENT_LIST_DIR}/latency_agent.cpp)
  if(TARGET bench_daemon)
    add_dependencies(bench_daemon latency-agent)
  endif()
endif()
