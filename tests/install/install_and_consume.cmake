# cmake -DBUILD_DIR=... -DLIBDIR=... -DCONSUMER_DIR=... -DWORK_DIR=... -P this
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

# The program prints the simulated card's identity.
set(EXPECTED "TAVLO laboratory output board, 8 analog, 4 power, 8 digital outputs\n")
function(run_expect program)
  execute_process(COMMAND ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${EXPECTED}")
    message(FATAL_ERROR "${program}: status ${rc}, printed '${out}' (expected '${EXPECTED}')\n${err}")
  endif()
endfunction()

# Just the two library packages' components: what libtavlo1 and libtavlo-dev give a lab.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component runtime)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component dev)
foreach(f include/tavlo.h include/korvan.h ${LIBDIR}/pkgconfig/tavlo.pc ${LIBDIR}/cmake/TAVLO/TAVLOConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# find_package(TAVLO)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G Ninja -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run_expect(${WORK_DIR}/cmake-build/lab_program)

# pkg-config --cflags --libs tavlo: the program calls KORVAN_Open too, so tavlo.pc must bring -lKORVAN.
# The files name /usr when the build is for /usr, so the scratch prefix is given to pkg-config.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
execute_process(COMMAND pkg-config --define-variable=prefix=${prefix} --cflags --libs tavlo
                OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know tavlo")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(cc ${CONSUMER_DIR}/lab_program.c ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/pc_program)
run_expect(${WORK_DIR}/pc_program)
message(STATUS "installed package works with find_package and pkg-config")
