# The folder, relative to an install prefix, where the system's python3 looks for packages of that prefix.
#
# Debian's python3 reads /usr/lib/python3/dist-packages for /usr and
# /usr/local/lib/python3.X/dist-packages for /usr/local; other prefixes get
# the /usr layout below them (to add to PYTHONPATH).
function(tavlo_python_install_dir prefix python out)
  set(dir lib/python3/dist-packages)
  if(prefix STREQUAL "/usr/local" AND EXISTS ${python})
    execute_process(COMMAND ${python} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      set(dir lib/python${version}/dist-packages)
    endif()
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()
