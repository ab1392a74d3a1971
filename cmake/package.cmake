# Packages made by CPack from the install rules (cmake/install.cmake).
#
# Linux: one Debian package per install component, as Debian splits a
# library:
#   runtime      -> libtarvik32-1     the shared library (Section libs)
#   development  -> libtarvik32-dev   headers (tarvik32.h, the handle API
#                                     tarvik32_line.h), static library, CMake
#                                     and pkg-config files, API reference,
#                                     example
#   tools        -> tarvik-tools      tarvik, tarvik-station, their man pages
#   collector    -> tarvik-collector  the collector service, its man page,
#                                     systemd unit and example configuration
# each with its copyright and changelog in /usr/share/doc/PACKAGE.
#   (cd build/linux && cpack)  -> packages/libtarvik32-1_1.0.0_amd64.deb, ...
# Windows: one zip of every component (DLL, import library, .def, header,
# tarvik.exe, the example, and the .NET, Pascal and VBA bindings:
# bindings/CMakeLists.txt), with a README for Windows users.
#   (cd build/win32 && cpack)  -> packages/tarvik32-1.0.0-win32.zip
#
# A package is one call of tvk_deb_package below: its package name,
# section, description, the dependency on the library package (its other
# dependencies dpkg-shlibdeps finds) and its copyright and changelog; lintian
# checks every package (tests/package).
set(CPACK_PACKAGE_NAME tarvik32)
set(CPACK_PACKAGE_VENDOR "tarvik32")
set(CPACK_PACKAGE_CONTACT "${TVK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host side of the tarvik32 addressed multi-station serial line")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tarvik32-${PROJECT_VERSION}-win32)
  # A flat top folder as Windows users expect: the README beside bin/.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/windows/README.md DESTINATION . COMPONENT ${TVK_COMPONENT_TOOLS})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION .
    COMPONENT ${TVK_COMPONENT_RUNTIME})
  include(CPack)
  return()
endif()

# Each package's synopsis is the first line of its own description
# (tvk_deb_package), so no common summary is set here.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Dependencies from the shared libraries the binaries load (dpkg-shlibdeps);
# this build's own library is found in the build tree, and its package is
# named in the dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_COMPONENTS_ALL "")

# One Debian package: component, package name, section, synopsis, the long
# description and the packages it needs besides those dpkg-shlibdeps finds.
macro(tvk_deb_package component name section summary description depends)
  string(TOUPPER ${component} _up)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(TVK_PACKAGE_${component} ${name})
  tvk_package_docs(${component})
  set(CPACK_DEBIAN_${_up}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${_up}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${_up}_DESCRIPTION "${summary}\n${description}")
  if(NOT "${depends}" STREQUAL "")
    set(CPACK_DEBIAN_${_up}_PACKAGE_DEPENDS "${depends}")
  endif()
endmacro()

set(TVK_RUNTIME_PACKAGE libtarvik32-${PROJECT_VERSION_MAJOR})
set(TVK_NEEDS_RUNTIME "${TVK_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
tvk_deb_package(runtime ${TVK_RUNTIME_PACKAGE} libs
  "host library for tarvik32 addressed multi-station serial lines"
  "The tarvik32 library talks over one serial port (or a line on the network) to\nstations addressed by 6-character IDs: it polls them, receives and sends files\nand disconnects them, over a DLE-framed block protocol with sequence numbers,\nretries and timeouts."
  "")
# Other packages' dpkg-shlibdeps find their dependency on it through its
# shlibs file (only the runtime package holds a shared object). The loader's
# cache is updated by the ldconfig trigger; the maintainer scripts CPack
# would write to call ldconfig are replaced by ones that do nothing.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
tvk_deb_package(development libtarvik32-dev libdevel
  "development files for the tarvik32 serial line library"
  "The headers tarvik32.h and tarvik32_line.h (several lines, each a handle), the\nstatic library, the CMake package (find_package(tarvik32)) and the pkg-config\nfile of the tarvik32 library, with its API reference and an example program."
  "${TVK_NEEDS_RUNTIME}")
tvk_deb_package(tools tarvik-tools comm
  "command line host and station emulator for tarvik32 serial lines"
  "tarvik polls the stations of a tarvik32 line, shows their records, receives and\nsends files and disconnects stations, with text or JSON reports. tarvik-station\nemulates stations on a pseudo-terminal, a serial device or a TCP port, to try a\nhost without the devices."
  "${TVK_NEEDS_RUNTIME}")

if(TARGET tarvik-collector)  # not with -DTVK_COLLECTOR=OFF
  tvk_deb_package(collector tarvik-collector net
    "service that polls tarvik32 lines, collects and sends files"
    "tarvik-collector polls every station of one or more tarvik32 lines day and\nnight, receives every file a station holds, sends each station's queued files\n(firmware, configuration), marks stations that go silent, keeps a journal in\nSQLite and serves a web page, a JSON API and Prometheus metrics. With its\nsystemd unit, its man page and a commented example configuration."
    "${TVK_NEEDS_RUNTIME}")
endif()

include(CPack)
