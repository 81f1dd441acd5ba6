# Layers: the folders' order, lowest first. Code in a folder may include
# headers of, and link libraries of, only its own folder and folders before it;
# an upward arrow fails the configure (libraries) or the test
# Layers.IncludesPointDown (includes). Test code (tests/, fuzz/ folders and the
# test and benchmark targets) sits above every layer and may use any of them,
# but no product code may reach into it.
#
# corvane_layers(SUB...) in a folder's CMakeLists.txt names its sub-folders in
# order; the folder's own files come before them. A folder named nowhere is
# above every layer.

function(corvane_layers)
  set_property(DIRECTORY PROPERTY CORVANE_LAYERS ${ARGN})
endfunction()

# The full order as paths relative to the project root ("base", "base/json", ...).
function(_corvane_layer_order dir prefix out)
  get_property(subs DIRECTORY ${dir} PROPERTY CORVANE_LAYERS)
  set(order "")
  if(NOT prefix STREQUAL "")
    list(APPEND order ${prefix})
  endif()
  foreach(sub IN LISTS subs)
    if(prefix STREQUAL "")
      set(path ${sub})
    else()
      set(path ${prefix}/${sub})
    endif()
    _corvane_layer_order(${dir}/${sub} ${path} inner)
    list(APPEND order ${inner})
  endforeach()
  set(${out} ${order} PARENT_SCOPE)
endfunction()

# The layer of a path relative to the root: the index of the longest layer
# that contains it; -1 outside every layer; "test" inside a tests/ or fuzz/ folder.
function(_corvane_layer_of rel order out)
  if(rel MATCHES "(^|/)(tests|fuzz)/")
    set(${out} test PARENT_SCOPE)
    return()
  endif()
  set(best -1)
  set(best_len 0)
  set(i 0)
  foreach(layer IN LISTS order)
    string(LENGTH "${layer}" len)
    string(FIND "${rel}/" "${layer}/" at)
    if(at EQUAL 0 AND len GREATER best_len)
      set(best ${i})
      set(best_len ${len})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

function(_corvane_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _corvane_targets(${sub} inner)
    list(APPEND targets ${inner})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A target is test code when it is a test or benchmark, or when all its sources
# lie in tests/ folders (the stand-ins and fakes kept beside a module).
function(_corvane_is_test target out)
  get_target_property(is_test ${target} CORVANE_TEST_CODE)
  if(is_test)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(sources ${target} SOURCES)
  set(result FALSE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY" AND sources)
    set(result TRUE)
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "(^|/)tests/")
        set(result FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A target's folder relative to the root, and its layer.
function(_corvane_target_layer target order rel_out layer_out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  _corvane_layer_of("${rel}" "${order}" layer)
  set(${rel_out} "${rel}" PARENT_SCOPE)
  set(${layer_out} ${layer} PARENT_SCOPE)
endfunction()

# Run once every folder is added: checks every library arrow of the layered
# folders' product targets and registers the include check as a test.
function(corvane_check_layers)
  _corvane_layer_order(${PROJECT_SOURCE_DIR} "" order)
  _corvane_targets(${PROJECT_SOURCE_DIR} targets)
  set(errors "")
  foreach(t IN LISTS targets)
    _corvane_is_test(${t} is_test)
    if(is_test)
      continue()
    endif()
    _corvane_target_layer(${t} "${order}" rel mine)
    if(mine EQUAL -1)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ideps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS deps ideps)
      if(NOT d OR NOT TARGET ${d})
        continue()
      endif()
      get_target_property(imported ${d} IMPORTED)
      if(imported)
        continue()
      endif()
      _corvane_target_layer(${d} "${order}" drel theirs)
      _corvane_is_test(${d} dep_is_test)
      if(dep_is_test OR theirs EQUAL -1 OR theirs GREATER mine)
        list(APPEND errors "  ${t} (${rel}) links ${d} (${drel})")
      endif()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n" text)
    message(FATAL_ERROR "Library arrows that run upward (the order: ${order}):\n${text}")
  endif()
  if(CORVANE_TESTS)
    string(REPLACE ";" "," layers "${order}")
    add_test(NAME Layers.IncludesPointDown
             COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DLAYERS=${layers}
                     -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake)
    add_test(NAME Layers.ChecksCatchEveryUpwardArrow
             COMMAND ${CMAKE_COMMAND} -DWORK=${PROJECT_BINARY_DIR}/layers-fixture
                     -P ${PROJECT_SOURCE_DIR}/cmake/tests/layer_order_test.cmake)
  endif()
endfunction()
