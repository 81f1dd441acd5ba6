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

# The libFuzzer targets, built only in a folder configured with CORVANE_FUZZ=ON and clang
# (scripts/fuzz.sh): every unit there is built with the fuzzer's coverage and ASan + UBSan,
# and each fuzzer is a ctest entry labelled "fuzz" that runs for its time from the seeds.
option(CORVANE_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(CORVANE_FUZZ_MAX_SECONDS 0 CACHE STRING "When above 0, no fuzzer runs longer (a quick check)")
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (libFuzzer); this folder is configured with ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(corvane_fuzzers)
endif()

# corvane_fuzz_code(NAME SOURCES... [DEPS ...]): the units of a library that fuzzers
# below it use, as a library of their own in the fuzz build. A fuzzer compiles only what
# it reads, not the library around it (Asio's coroutines, which this clang cannot build
# with the sanitizers). Nothing unless CORVANE_FUZZ is on.
function(corvane_fuzz_code name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  corvane_library(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES CORVANE_TEST_CODE TRUE)
endfunction()

# corvane_add_fuzzer(NAME SOURCE fuzzer.cpp [CODE product sources...] [DEPS ...] SECONDS n):
# one libFuzzer program over CODE, the product units it reads, and DEPS (corvane_fuzz_code
# libraries), run for SECONDS from the seeds in the `corpus` folder beside SOURCE.
# Nothing unless CORVANE_FUZZ is on.
function(corvane_add_fuzzer name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SOURCE;SECONDS" "CODE;DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_SOURCE OR NOT ARG_SECONDS)
    message(FATAL_ERROR "corvane_add_fuzzer(${name}): needs SOURCE and SECONDS (unknown: ${ARG_UNPARSED_ARGUMENTS})")
  endif()
  get_filename_component(seeds ${ARG_SOURCE} DIRECTORY)
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${seeds}/corpus)
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "corvane_add_fuzzer(${name}): no seed corpus at ${seeds}")
  endif()
  add_executable(${name} ${ARG_SOURCE} ${ARG_CODE})
  set_target_properties(${name} PROPERTIES CORVANE_TEST_CODE TRUE)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  add_dependencies(corvane_fuzzers ${name})
  set(seconds ${ARG_SECONDS})
  if(CORVANE_FUZZ_MAX_SECONDS GREATER 0 AND CORVANE_FUZZ_MAX_SECONDS LESS seconds)
    set(seconds ${CORVANE_FUZZ_MAX_SECONDS})
  endif()
  # What the run finds goes to a folder of its own; the checked-in seeds are only read.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${name})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${seconds} -max_len=8192 -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${work} ${seeds})
  # Twice its time is a hang of the fuzzer itself (a slow input fails it through -timeout).
  math(EXPR limit "${seconds} * 2 + 60")
  # The longest runs start first.
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit} COST ${seconds})
endfunction()

# corvane_programs: every executable of the tree (tests, the programs they start, the
# product's executables), without the Node modules. The sanitizer builds make only this:
# their tests start programs, while the modules load into a Node built without the
# sanitizers, so they are tested in the plain build. Call once every folder is added.
function(corvane_add_programs_target)
  _corvane_targets(${PROJECT_SOURCE_DIR} targets)
  add_custom_target(corvane_programs)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      add_dependencies(corvane_programs ${t})
    endif()
  endforeach()
endfunction()
