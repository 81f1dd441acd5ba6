# The daemon's stop time and memory against the number of sessions it holds.
corvane_bench(bench_stop SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_stop.cpp DEPS runner_client runner_config corvane_base)
if(TARGET bench_stop AND TARGET corvane-host)
  add_dependencies(bench_stop corvane-host)
endif()
