# Runs PROGRAM and fails unless it exits 0 with exactly the standard output in the file EXPECTED.
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(READ ${EXPECTED} expected)
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM}: status ${rc}\n--- printed:\n${out}--- expected:\n${expected}--- stderr:\n${err}")
endif()
