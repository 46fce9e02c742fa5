# Stamps build information into build_info.cc at build time, so the commit and
# time follow the sources rather than the last configure run. Honours
# SOURCE_DATE_EPOCH for reproducible builds.
# string(TIMESTAMP) uses SOURCE_DATE_EPOCH itself when it is set.
string(TIMESTAMP FENLO_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE FENLO_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_rc)
if(NOT git_rc EQUAL 0 OR FENLO_COMMIT STREQUAL "")
  set(FENLO_COMMIT "0000000")
endif()
configure_file("${INPUT}" "${OUTPUT}.new" @ONLY)
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
