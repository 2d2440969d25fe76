# cmake -DPREFIX=... -DPYTHON=... -P this: prints the Python package's install folder for that prefix.
include(${CMAKE_CURRENT_LIST_DIR}/../PythonInstallDir.cmake)
tavlo_python_install_dir("${PREFIX}" "${PYTHON}" dir)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${dir}")
