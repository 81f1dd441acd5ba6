# Shared helpers for the project's folders.

# A listed folder without a CMakeLists.txt is a mistake in the list, not something to skip.
function(corvane_add_dirs)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "corvane_add_dirs: ${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# -Wmismatched-new-delete: g++ 12 flags Asio's coroutine frame allocator falsely.
set(CORVANE_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Wno-mismatched-new-delete)
# The test command builds with warnings as errors; a folder configured by hand keeps
# them warnings, so a new compiler's new warning does not stop someone's build.
# Tests keep their warnings (gtest's macros trip -Wdangling-else).
option(CORVANE_WERROR "Treat compiler warnings in product code as errors" OFF)
set(CORVANE_PRODUCT_WARNINGS ${CORVANE_WARNINGS})
if(CORVANE_WERROR)
  list(APPEND CORVANE_PRODUCT_WARNINGS -Werror)
endif()

# corvane_library(NAME SOURCES... [DEPS ...])
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${CORVANE_PRODUCT_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# corvane_test(NAME SOURCES... DEPS ... [NEEDS program...] [DEFINITIONS ...] [LABELS ...]):
# one GoogleTest binary, registered with ctest. NEEDS names the programs the
# tests start (built before the test binary); DEFINITIONS are its compile
# definitions. Nothing when tests are off.
function(corvane_test name)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;NEEDS;DEFINITIONS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "corvane_test(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES CORVANE_TEST_CODE TRUE)
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvane_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_NEEDS)
    add_dependencies(${name} ${ARG_NEEDS})
  endif()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  include(GoogleTest)
  # One variable per property: gtest_discover_tests splits list values into separate arguments.
  set(props ENVIRONMENT "CORVANE_BUILD_DIR=${PROJECT_BINARY_DIR}"
            ENVIRONMENT_MODIFICATION "CORVANE_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# corvane_bench(NAME SOURCES... DEPS ...)
function(corvane_bench name)
  if(NOT CORVANE_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES CORVANE_TEST_CODE TRUE)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
