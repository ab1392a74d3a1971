# Man pages tarvik(1), tarvik-station(1) and tarvik-collector(1), made from
# the tools' own --help by help2man (cmake/make_manpage.py) with the
# hand-written sections of docs/man/*.h2m, and installed gzipped. Host builds
# only: the tools must run.
set(TVK_MAN_DIR ${PROJECT_BINARY_DIR}/man)
# The commands of tarvik whose help becomes a subsection of its page.
set(TVK_TARVIK_COMMANDS poll info recv send disconnect)
set(TVK_MAN_NAME_tarvik "host side of a tarvik32 serial line")
set(TVK_MAN_NAME_tarvik-station "station emulator for a tarvik32 serial line")
set(TVK_MAN_NAME_tarvik-collector "polls tarvik32 lines, collects and sends files, keeps a journal")
# The CPack component of each page: the tools' package, the collector's
# page goes with the collector.
set(TVK_MAN_COMPONENT_tarvik-collector ${TVK_COMPONENT_COLLECTOR})

find_program(TVK_HELP2MAN help2man)
find_package(Python3 COMPONENTS Interpreter QUIET)
if(CMAKE_CROSSCOMPILING OR NOT TVK_HELP2MAN OR NOT Python3_Interpreter_FOUND)
  if(NOT CMAKE_CROSSCOMPILING)
    message(STATUS "help2man or Python 3 not found: no man pages")
  endif()
  return()
endif()

set(TVK_MAN_PAGES "")
foreach(tool tarvik tarvik-station tarvik-collector)
  if(NOT TARGET ${tool})
    continue()
  endif()
  set(page ${TVK_MAN_DIR}/${tool}.1.gz)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${tool}.h2m)
  set(commands "")
  if(tool STREQUAL "tarvik")
    foreach(cmd IN LISTS TVK_TARVIK_COMMANDS)
      list(APPEND commands --command ${cmd})
    endforeach()
  elseif(tool STREQUAL "tarvik-station")
    # Its station and fault syntax reads best as the help shows it.
    list(APPEND commands --literal-help)
  endif()
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TVK_MAN_DIR}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_manpage.py
      --tool $<TARGET_FILE:${tool}> --name "${TVK_MAN_NAME_${tool}}" --version ${PROJECT_VERSION}
      --include ${source} ${commands} --out ${page}
    DEPENDS ${tool} ${source} ${CMAKE_CURRENT_LIST_DIR}/make_manpage.py
    COMMENT "Man page ${tool}(1)" VERBATIM)
  list(APPEND TVK_MAN_PAGES ${page})
  set(component ${TVK_COMPONENT_TOOLS})
  if(TVK_MAN_COMPONENT_${tool})
    set(component ${TVK_MAN_COMPONENT_${tool}})
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(manpages ALL DEPENDS ${TVK_MAN_PAGES})
