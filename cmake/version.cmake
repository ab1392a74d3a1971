# The one version number of the project (project() at the top) made visible
# to C: tarvik32_version.h, included by tarvik32.h. It is written into the
# build tree and installed beside tarvik32.h; every target of this build
# (library, tools, examples, tests) finds it through the directory's include
# path.
set(TVK_VERSION_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvik32_version.h.in
  ${TVK_VERSION_INCLUDE_DIR}/tarvik32_version.h @ONLY)
include_directories(${TVK_VERSION_INCLUDE_DIR})
