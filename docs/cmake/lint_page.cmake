# Runs a formatter's checks on one page: any message at all fails the test,
# since groff reports warnings without failing. A formatter that is not
# installed skips the test.
if(NOT TOOL)
  message("SKIPPED: ${PACKAGE} is not installed")
  return()
endif()
execute_process(COMMAND ${TOOL} ${ARGS} ${PAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "${TOOL} on ${PAGE} (exit ${rc}):\n${out}${err}")
endif()
