# Installed layout, the shared library's version, and the two ways a caller's
# build finds the library: the CMake package (find_package(tarvik32 CONFIG)
# gives tarvik32::tarvik32, the shared library, and tarvik32::tarvik32_static)
# and pkg-config (tarvik32.pc). Everything installed is relocatable: the CMake
# package and the .pc file find the prefix from where they lie, the tools find
# the library relative to themselves.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TVK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik32)

if(NOT WIN32)
  # libtarvik32.so.1 -> libtarvik32.so.1.0.0, and libtarvik32.so for the linker.
  set_target_properties(tarvik32 PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# Include directories inside the source and build trees serve this build
# only; an installed target looks in include/.
function(tvk_install_interface target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<" OR NOT dir)
      list(APPEND wrapped "${dir}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    ${wrapped} $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()
tvk_install_interface(tarvik32)
tvk_install_interface(tarvik32_static)
set_target_properties(tarvik32_static PROPERTIES EXPORT_NAME tarvik32_static)

# The static library ships on POSIX only: linked into a Windows program it
# never runs the load step (DllMain), so its record pool would be missing.
set(TVK_INSTALLED_LIBRARIES tarvik32)
if(NOT WIN32)
  list(APPEND TVK_INSTALLED_LIBRARIES tarvik32_static)
endif()
install(TARGETS ${TVK_INSTALLED_LIBRARIES} EXPORT tarvik32Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tarvik32.h ${TVK_VERSION_INCLUDE_DIR}/tarvik32_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(NOT WIN32)
  # The handle API: lines as objects, in the Linux libraries only (the DLL
  # keeps its sixteen exports).
  install(FILES ${PROJECT_SOURCE_DIR}/tarvik32_line.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
if(WIN32)
  # For other Windows toolchains: the export list (lib /def:tarvik32.def
  # makes an import library for MSVC).
  install(FILES ${PROJECT_SOURCE_DIR}/tarvik32.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT tarvik32Targets NAMESPACE tarvik32:: DESTINATION ${TVK_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarvik32Config.cmake.in
  ${PROJECT_BINARY_DIR}/tarvik32Config.cmake INSTALL_DESTINATION ${TVK_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvik32ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarvik32Config.cmake ${PROJECT_BINARY_DIR}/tarvik32ConfigVersion.cmake
  DESTINATION ${TVK_CMAKE_PACKAGE_DIR})

# pkg-config: prefix found from the .pc file's own place, so an unpacked
# package works where it lies.
file(RELATIVE_PATH TVK_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TVK_PC_TO_PREFIX "${TVK_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvik32.pc.in ${PROJECT_BINARY_DIR}/tarvik32.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarvik32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The tools, and the library found beside them (Windows) or in ../lib.
file(RELATIVE_PATH TVK_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
foreach(tool tarvik tarvik-station)
  if(TARGET ${tool})
    if(NOT WIN32)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${TVK_BIN_TO_LIB}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The example: its source always, the program too on Windows, where it runs
# from the folder of the DLL.
install(FILES ${PROJECT_SOURCE_DIR}/examples/hello_poll.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
if(WIN32)
  install(TARGETS hello_poll RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(NOT WIN32)  # the Windows zip has it at its top (cmake/package.cmake)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/api.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
