# A program's man page made from its own --help and --version by help2man,
# with PROGRAM.h2m beside the calling CMakeLists.txt for the other sections.
# The page is built by the target PROGRAM_man ('-' as '_'), installed with
# COMPONENT; without help2man there is a warning and no page. Help2ManSections.cmake
# then gives "Exit status:" a section and sets EXAMPLES a command a line.
find_program(HELP2MAN help2man)

function(tavlo_man_page program section component)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${program}.${section})
  set(include ${CMAKE_CURRENT_SOURCE_DIR}/${program}.h2m)
  if(NOT HELP2MAN)
    message(WARNING "help2man not found: the ${program}(${section}) man page is not built")
    return()
  endif()
  add_custom_command(OUTPUT ${page}
    COMMAND ${HELP2MAN} --no-info --section=${section} --source=TAVLO
            --include=${include} --output=${page} $<TARGET_FILE:${program}>
    COMMAND ${CMAKE_COMMAND} -DPAGE=${page} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Help2ManSections.cmake
    DEPENDS ${program} ${include} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Help2ManSections.cmake
    COMMENT "Generating the ${program}(${section}) man page")
  string(REPLACE "-" "_" target ${program}_man)
  add_custom_target(${target} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
