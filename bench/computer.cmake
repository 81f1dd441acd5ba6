# Computer use: outline rendering, screenshot scale and encode, helper round trips.
corvane_bench(bench_computer SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_computer.cpp DEPS runner_computer corvane_process)
if(TARGET bench_computer AND TARGET corvane-host-test)
  add_dependencies(bench_computer corvane-host-test)
endif()
