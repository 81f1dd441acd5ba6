# The agent frame reader and the claude line pipeline against a memchr splitter plus
# nlohmann's parse of the same lines; spawn and exit of a trivial agent; detection of fourteen
# slow fake agents against one probe, and a models-cache hit against nlohmann parsing the file.
corvane_bench(bench_agents
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_agents.cpp
  DEPS runner_drivers runner_agents runner_protocol nlohmann_json::nlohmann_json)
