# cmake -DWORK=<scratch dir> -P layer_order_test.cmake
# The layer checks against small trees that hold each kind of wrong arrow.
set(here ${CMAKE_CURRENT_LIST_DIR})
set(failures "")

function(expect_failure what output code wanted unwanted)
  if(code EQUAL 0)
    set(failures "${failures}\n${what}: passed, but should have failed" PARENT_SCOPE)
    return()
  endif()
  foreach(line IN LISTS wanted)
    string(FIND "${output}" "${line}" at)
    if(at EQUAL -1)
      set(failures "${failures}\n${what}: missing `${line}` in:\n${output}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  foreach(line IN LISTS unwanted)
    string(FIND "${output}" "${line}" at)
    if(NOT at EQUAL -1)
      set(failures "${failures}\n${what}: `${line}` should not be reported:\n${output}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Includes: upward (from the root and by a relative path), into test code, and
# into a folder outside the layers.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${here}/layer_order -DLAYERS=lo,hi -P ${here}/../check_includes.cmake
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
expect_failure(includes "${out}${err}" "${code}"
  "lo/up.cpp includes hi/b.h (lo may not use hi);lo/climbs.cpp includes hi/b.h (lo may not use hi);hi/uses_test.cpp includes lo/tests/t.h (test code);hi/outside.cpp includes other/c.h (above every layer)"
  "hi/b.h includes;lo/tests/t.cpp;nowhere/d.h;includes lo/a.h")

# An empty tree is a mistake in the layer list, not a pass.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${here}/layer_order -DLAYERS=missing -P ${here}/../check_includes.cmake
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
expect_failure("empty layers" "${out}${err}" "${code}" "no source files under the layers" "")

# Libraries: lo links hi, which comes after it; hi's links and the test target's are fine.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${here}/layer_order_project -B ${WORK}
                        -DCORVANE_LAYERS_CMAKE=${here}/../layers.cmake
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK})
expect_failure(libraries "${out}${err}" "${code}" "lo (lo) links hi (hi)" "hi (hi) links;hi_checks")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the layer checks catch every upward arrow of the fixtures")
