# Machines per hub against a bare Beast server holding the same sockets; session.list
# through the real hub and a linked daemon against straight to the daemon; event fan-out
# through the link against a local subscriber.
corvane_bench(bench_hub SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_hub.cpp DEPS runner_hub runner_client runner_daemon runner_daemon_standins runner_hub_link corvane_testsupport)
# The relay benchmark starts the real executable as hub and as linked daemon.
if(TARGET bench_hub AND TARGET corvane-host)
  add_dependencies(bench_hub corvane-host)
endif()
# The floor of a relayed call: a bare Beast relay between the page's socket and the daemon's.
if(CORVANE_BENCH)
  add_executable(bare-relay ${CMAKE_CURRENT_LIST_DIR}/bare_relay.cpp)
  target_link_libraries(bare-relay PRIVATE Boost::headers)
  if(TARGET bench_hub)
    add_dependencies(bench_hub bare-relay)
  endif()
endif()
