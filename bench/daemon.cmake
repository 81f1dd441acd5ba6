# The daemon's loopback server against bare Beast servers in the same run.
corvane_bench(bench_daemon SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_daemon.cpp DEPS runner_daemon runner_daemon_standins runner_config corvane_base)
if(TARGET bench_daemon AND TARGET corvane-host)
  add_dependencies(bench_daemon corvane-host)
endif()
# The scripted agent of the live event latency benchmark (not a benchmark itself).
if(CORVANE_BENCH)
  add_executable(latency-agent ${CMAKE_CURRENT_LIST_DIR}/latency_agent.cpp)
  if(TARGET bench_daemon)
    add_dependencies(bench_daemon latency-agent)
  endif()
  # The floor of that path: the agent's lines forwarded to a WebSocket client and nothing else.
  add_executable(live-forwarder ${CMAKE_CURRENT_LIST_DIR}/live_forwarder.cpp)
  target_link_libraries(live-forwarder PRIVATE runner_drivers runner_daemon Boost::headers)
  if(TARGET bench_daemon)
    add_dependencies(bench_daemon live-forwarder)
  endif()
endif()
