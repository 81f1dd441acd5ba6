# simdjson is a baseline of this benchmark only; nothing else links it.
if(CORVANE_BENCH)
  find_package(simdjson REQUIRED)
  corvane_bench(bench_protocol
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_protocol.cpp
    DEPS runner_protocol nlohmann_json::nlohmann_json simdjson::simdjson)
endif()
