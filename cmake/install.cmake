# Installed layout, the shared library's version, and the two ways a caller's
# build finds the library: the CMake package (find_package(tarvik32 CONFIG)
# gives tarvik32::tarvik32, the shared library, and tarvik32::tarvik32_static)
# and pkg-config (tarvik32.pc). The CMake package and the .pc file find the
# prefix from where they lie. The installed tools carry no RPATH (Debian's
# rule): under a prefix the loader does not search, they need
# LD_LIBRARY_PATH=PREFIX/lib as any other program does.
#
# Every file belongs to one component, and each component is one package
# (cmake/package.cmake):
#   runtime      the shared library                        libtarvik32-1
#   development  headers, static library, CMake, pkg-config libtarvik32-dev
#                (and in the Windows zip the bindings: bindings/CMakeLists.txt)
#   tools        tarvik, tarvik-station, their man pages    tarvik-tools
#   collector    tarvik-collector, its man page, its        tarvik-collector
#                systemd unit, its example configuration
# tvk_package_docs() gives a component its copyright and changelog (called
# for each package by tvk_deb_package, cmake/package.cmake).
# On a multiarch system (Debian) the libraries go to lib/<triplet>, as
# Debian's own do: a prefix of /usr or /usr/local is then on the loader's
# and pkg-config's paths.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib/<triplet>)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TVK_PACKAGE_CONTACT "tarvik32 maintainers <maintainers@tarvik32.example>")
set(TVK_COMPONENT_RUNTIME runtime)
set(TVK_COMPONENT_DEVELOPMENT development)
set(TVK_COMPONENT_TOOLS tools)
set(TVK_COMPONENT_COLLECTOR collector)
# The documentation folder of each component's package.
set(TVK_PACKAGE_runtime libtarvik32-${PROJECT_VERSION_MAJOR})
set(TVK_PACKAGE_development libtarvik32-dev)
set(TVK_PACKAGE_tools tarvik-tools)
set(TVK_PACKAGE_collector tarvik-collector)
function(tvk_docdir out component)
  if(WIN32)  # one zip, one folder
    set(${out} ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvik32 PARENT_SCOPE)
  else()
    set(${out} ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TVK_PACKAGE_${component}} PARENT_SCOPE)
  endif()
endfunction()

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
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${TVK_COMPONENT_RUNTIME}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${TVK_COMPONENT_RUNTIME}
    NAMELINK_COMPONENT ${TVK_COMPONENT_DEVELOPMENT}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${TVK_COMPONENT_DEVELOPMENT})
install(FILES ${PROJECT_SOURCE_DIR}/tarvik32.h ${TVK_VERSION_INCLUDE_DIR}/tarvik32_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${TVK_COMPONENT_DEVELOPMENT})
if(NOT WIN32)
  # The handle API: lines as objects, in the Linux libraries only (the DLL
  # keeps its sixteen exports).
  install(FILES ${PROJECT_SOURCE_DIR}/tarvik32_line.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT ${TVK_COMPONENT_DEVELOPMENT})
endif()
if(WIN32)
  # For other Windows toolchains: the export list (lib /def:tarvik32.def
  # makes an import library for MSVC).
  install(FILES ${PROJECT_SOURCE_DIR}/tarvik32.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT ${TVK_COMPONENT_DEVELOPMENT})
endif()

install(EXPORT tarvik32Targets NAMESPACE tarvik32:: DESTINATION ${TVK_CMAKE_PACKAGE_DIR}
  COMPONENT ${TVK_COMPONENT_DEVELOPMENT})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarvik32Config.cmake.in
  ${PROJECT_BINARY_DIR}/tarvik32Config.cmake INSTALL_DESTINATION ${TVK_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvik32ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarvik32Config.cmake ${PROJECT_BINARY_DIR}/tarvik32ConfigVersion.cmake
  DESTINATION ${TVK_CMAKE_PACKAGE_DIR} COMPONENT ${TVK_COMPONENT_DEVELOPMENT})

# pkg-config: prefix found from the .pc file's own place, so an unpacked
# package works where it lies.
file(RELATIVE_PATH TVK_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TVK_PC_TO_PREFIX "${TVK_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvik32.pc.in ${PROJECT_BINARY_DIR}/tarvik32.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarvik32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT ${TVK_COMPONENT_DEVELOPMENT})

# The tools; on Windows the DLL beside them is found by the system. The
# build tree's own RPATH ($ORIGIN) is dropped at install.
foreach(tool tarvik tarvik-station)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${TVK_COMPONENT_TOOLS})
  endif()
endforeach()

# The collector (Linux; not with -DTVK_COLLECTOR=OFF): the program, the
# systemd unit (in the prefix's lib/systemd/system, /usr/lib/systemd/system
# for the package) and the commented example configuration, which the
# unit's comment tells how to put in /etc/tarvik.
if(TARGET tarvik-collector)
  install(TARGETS tarvik-collector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${TVK_COMPONENT_COLLECTOR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/collector/dist/tarvik-collector.service DESTINATION lib/systemd/system
    COMPONENT ${TVK_COMPONENT_COLLECTOR})
  tvk_docdir(TVK_COLLECTOR_DOCDIR collector)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/collector/dist/collector.toml DESTINATION ${TVK_COLLECTOR_DOCDIR}/examples
    COMPONENT ${TVK_COMPONENT_COLLECTOR})
endif()

# The example: its source always, the program too on Windows, where it runs
# from the folder of the DLL.
tvk_docdir(TVK_DEV_DOCDIR development)
install(FILES ${PROJECT_SOURCE_DIR}/examples/hello_poll.c DESTINATION ${TVK_DEV_DOCDIR}/examples
  COMPONENT ${TVK_COMPONENT_DEVELOPMENT})
install(FILES ${PROJECT_SOURCE_DIR}/docs/api.md DESTINATION ${TVK_DEV_DOCDIR}
  COMPONENT ${TVK_COMPONENT_DEVELOPMENT})
if(WIN32)
  install(TARGETS hello_poll RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${TVK_COMPONENT_TOOLS})
else()  # the Windows zip has its own README at its top (cmake/package.cmake)
  tvk_docdir(TVK_TOOLS_DOCDIR tools)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TVK_TOOLS_DOCDIR} COMPONENT ${TVK_COMPONENT_TOOLS})
endif()

# Each package's copyright (from LICENSE, in Debian's machine-readable
# form) and changelog (from CHANGELOG.md, in Debian's form, gzipped without
# a time stamp); made at build time by cmake/make_debian_docs.py.
set(TVK_DEBIAN_DOCS ${PROJECT_BINARY_DIR}/debian-docs)
function(tvk_package_docs component)
  if(WIN32)
    return()  # the zip carries LICENSE and CHANGELOG.md at its top
  endif()
  tvk_docdir(dir ${component})
  install(FILES ${TVK_DEBIAN_DOCS}/copyright ${TVK_DEBIAN_DOCS}/changelog.gz DESTINATION ${dir}
    COMPONENT ${component})
endfunction()
if(NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_custom_command(OUTPUT ${TVK_DEBIAN_DOCS}/copyright ${TVK_DEBIAN_DOCS}/changelog.gz
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_debian_docs.py
      --license ${PROJECT_SOURCE_DIR}/LICENSE --changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md
      --source tarvik32 --maintainer "${TVK_PACKAGE_CONTACT}" --out ${TVK_DEBIAN_DOCS}
    DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
      ${CMAKE_CURRENT_LIST_DIR}/make_debian_docs.py
    COMMENT "Package copyright and changelog" VERBATIM)
  add_custom_target(debian_docs ALL DEPENDS ${TVK_DEBIAN_DOCS}/copyright ${TVK_DEBIAN_DOCS}/changelog.gz)
endif()
# Each package gets them through tvk_deb_package (cmake/package.cmake).
