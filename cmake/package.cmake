# Packages made by CPack from the install rules: a .deb on Linux (library,
# header, CMake package, pkg-config file, tools, man pages) and a zip on
# Windows (DLL, import library, .def, header, tarvik.exe, the example, README,
# and the .NET, Pascal and VBA bindings: bindings/CMakeLists.txt).
#   cpack --config build/linux/CPackConfig.cmake   -> tarvik32_1.0.0_amd64.deb
#   cpack --config build/win32/CPackConfig.cmake   -> tarvik32-1.0.0-win32.zip
set(CPACK_PACKAGE_NAME tarvik32)
set(CPACK_PACKAGE_VENDOR "tarvik32")
set(CPACK_PACKAGE_CONTACT "tarvik32 maintainers <tarvik32@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host side of the tarvik32 addressed multi-station serial line")
set(CPACK_PACKAGE_DESCRIPTION "The tarvik32 library talks over one serial port to stations addressed by
6-character IDs: polling, file receive and send, disconnect. Includes the
header, the shared and static libraries, the CMake package and pkg-config
file, and the tools tarvik and tarvik-station with their man pages.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tarvik32-${PROJECT_VERSION}-win32)
  # A flat top folder as Windows users expect: the README beside bin/.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies from the shared libraries the binaries load (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
include(CPack)
