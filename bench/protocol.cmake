corvane_bench(bench_protocol
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_protocol.cpp
  DEPS tavik_protocol nlohmann_json::nlohmann_json)
