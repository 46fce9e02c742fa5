# fenlo_module(NAME SOURCES... [LINK libs...]) builds internal/<NAME> as the
# static library fenlo_<NAME> and records it, so the unit-test program links
# every module without a hand-kept list.
function(fenlo_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(fenlo_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(fenlo_${name} ${ARG_LINK})
  set_property(GLOBAL APPEND PROPERTY FENLO_MODULES fenlo_${name})
endfunction()
