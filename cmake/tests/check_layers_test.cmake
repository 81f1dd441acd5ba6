# The layer check on a small tree with one fault of each kind: it must fail and
# name each, and must not count a test's include (low/tests/ includes high/).
execute_process(
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_LIST_DIR}/layers -DPREFIX=root "-DLAYERS=low|high,side"
          -P ${CMAKE_CURRENT_LIST_DIR}/../check_layers.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(APPEND out "${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with upward includes:\n${out}")
endif()
foreach(want
    "low/b.h includes high/: the include runs upward"
    "side/c.cpp includes high/: the include runs upward or sideways"
    "high/a.h includes gone/, which has no place"
    "stray/ has no place in the layer order")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not report '${want}':\n${out}")
  endif()
endforeach()
foreach(unwanted "low/tests/" "high/a.h includes low/" "side/c.cpp includes low/")
  string(FIND "${out}" "${unwanted}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the check reported '${unwanted}', which is allowed:\n${out}")
  endif()
endforeach()
