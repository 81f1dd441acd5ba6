# Node-API call benchmark: the bridge's `query` against a bare thread-safe-function echo.
#   node bench/bridge_calls.mjs build/bridge/corvane_bridge.node build/bench/bench_bridge_echo.node
# The events benchmark needs the module's test hooks (the test variant of the module):
#   node bench/bridge_events.mjs build/bridge/corvane_bridge_test.node
if(TARGET corvane_bridge)
  add_library(bench_bridge_echo MODULE ${CMAKE_CURRENT_LIST_DIR}/bridge_echo.cpp)
  set_target_properties(bench_bridge_echo PROPERTIES PREFIX "" SUFFIX ".node" CXX_VISIBILITY_PRESET hidden)
  target_include_directories(bench_bridge_echo PRIVATE ${PROJECT_SOURCE_DIR}/bridge/node_modules/node-api-headers/include)
  target_compile_definitions(bench_bridge_echo PRIVATE NAPI_VERSION=8)
  target_link_libraries(bench_bridge_echo PRIVATE Threads::Threads)
endif()
