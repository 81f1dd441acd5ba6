# The session manager's emit, persist and save_history against bare baselines.
corvane_bench(bench_sessions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sessions.cpp
  DEPS runner_session runner_config corvane_base)
if(TARGET bench_sessions AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 misreads the coroutine frame allocator of Asio's awaitables.
  target_compile_options(bench_sessions PRIVATE -Wno-mismatched-new-delete)
endif()
