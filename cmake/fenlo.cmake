# fenlo_module(NAME SOURCES... [LINK libs...]) builds internal/<NAME> as the
# static library fenlo_<NAME> and records it, so the unit-test program links
# every module without a hand-kept list.
function(fenlo_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(fenlo_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(fenlo_${name} ${ARG_LINK})
  set_property(GLOBAL APPEND PROPERTY FENLO_MODULES fenlo_${name})
  fenlo_precompile(fenlo_${name})
endfunction()

# Precompiled headers, clang only: what nearly every source includes, parsed
# once per target. Measured per source, clang saves about 0.8 s on a module
# source and 1.7 s on a test source (gtest and gmock) for a header built in
# 2 s. g++ saves 0.6 s on a test source and 0.2-0.5 s on a module source for
# a header that takes 4 s, and with one its false -Warray-bounds in
# std::string is no longer silenced as a system header's. With ccache, set
# CCACHE_SLOPPINESS=pch_defines,time_macros or turn this off.
option(FENLO_PCH "Precompile the common headers (clang)" ON)
set(FENLO_PCH_HEADERS <chrono> <functional> <map> <memory> <optional> <string> <string_view> <vector>
  <fmt/format.h>)

function(fenlo_precompile target)
  if(FENLO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${target} PRIVATE ${FENLO_PCH_HEADERS} ${ARGN})
  endif()
endfunction()
