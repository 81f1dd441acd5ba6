# The agent frame reader and the claude line pipeline against a memchr splitter plus
# nlohmann's parse of the same lines; spawn and exit of a trivial agent.
corvane_bench(bench_agents
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_agents.cpp
  DEPS tavik_agents tavik_protocol nlohmann_json::nlohmann_json)
