# i686 mingw-w64 with the posix thread model: only for the unit tests run
# under Wine (GoogleTest needs std::mutex).
set(TVK_MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake)
