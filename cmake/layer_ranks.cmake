# layer_ranks(ORDER) reads a layer order written "a|b,c|d" (lowest first, ','
# between folders of one layer) into the caller's scope: rank_<folder> for each
# folder, and layer_folders naming them all.
macro(layer_ranks order)
  string(REPLACE "|" ";" _layers "${order}")
  set(_rank 0)
  set(layer_folders "")
  foreach(_layer IN LISTS _layers)
    string(REPLACE "," ";" _folders "${_layer}")
    foreach(_f IN LISTS _folders)
      set(rank_${_f} ${_rank})
      list(APPEND layer_folders ${_f})
    endforeach()
    math(EXPR _rank "${_rank} + 1")
  endforeach()
endmacro()
