# Fails unless tavlo --version, tavlo-scpid --version and Python's tavlo.__version__ give VERSION, and the
# libraries' Version() calls its major and minor.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
math(EXPR word "(${CMAKE_MATCH_1} << 8) | ${CMAKE_MATCH_2}")
execute_process(COMMAND ${TAVLO} --version OUTPUT_VARIABLE tavlo_out RESULT_VARIABLE rc1)
execute_process(COMMAND ${SCPID} --version OUTPUT_VARIABLE scpid_out RESULT_VARIABLE rc2)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PYTHONPATH} TAVLO_LIBRARY_DIR=${LIBDIRS} PYTHONDONTWRITEBYTECODE=1
                ${PYTHON} -c "import tavlo; from tavlo import _session as s; print(tavlo.__version__, s.lib.TAVLOBoard_Version(), s._tavlo.TAVLO_Version())"
                OUTPUT_VARIABLE py_out ERROR_VARIABLE py_err RESULT_VARIABLE rc3)
string(FIND "${tavlo_out}" "tavlo ${VERSION} " t)
if(NOT rc1 EQUAL 0 OR NOT t EQUAL 0)
  message(FATAL_ERROR "tavlo --version: ${tavlo_out}")
endif()
if(NOT rc2 EQUAL 0 OR NOT scpid_out STREQUAL "tavlo-scpid ${VERSION}\n")
  message(FATAL_ERROR "tavlo-scpid --version: ${scpid_out}")
endif()
if(NOT rc3 EQUAL 0 OR NOT py_out STREQUAL "${VERSION} ${word} ${word}\n")
  message(FATAL_ERROR "python: ${py_out}${py_err} (expected ${VERSION} ${word} ${word})")
endif()
