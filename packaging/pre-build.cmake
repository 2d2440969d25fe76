# CPack pre-build step: man pages, installed as plain files by the build, are gzipped in the staging tree as Debian
# expects (gzip -9n: no name or time stamp inside, as lintian asks). Refuses to package files that no
# install component claims.
if(CPACK_TAVLO_UNCLAIMED_INSTALLS)
  message(FATAL_ERROR "install() rules without a COMPONENT would be left out of every package; give each one of "
                      "runtime, dev, tools, server, python")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(page IN LISTS files)
  if(page MATCHES "/share/man/(.+/)?man[1-9][^/]*/[^/]+\\.[1-9][a-z]*$")
    if(IS_SYMLINK "${page}")
      file(READ_SYMLINK "${page}" target)
      file(REMOVE "${page}")
      file(CREATE_LINK "${target}.gz" "${page}.gz" SYMBOLIC)
    else()
      execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip failed on ${page}")
      endif()
    endif()
  endif()
endforeach()
