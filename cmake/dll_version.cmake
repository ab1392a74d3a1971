# The DLL's version resource (file properties on Windows), compiled by
# windres from the project's version. It adds a resource, no export.
if(NOT WIN32)
  return()
endif()
enable_language(RC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvik32.rc.in ${PROJECT_BINARY_DIR}/tarvik32.rc @ONLY)
target_sources(tarvik32 PRIVATE ${PROJECT_BINARY_DIR}/tarvik32.rc)
