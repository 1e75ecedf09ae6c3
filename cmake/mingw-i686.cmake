# Cross toolchain for i686 Windows with Debian's MinGW-w64 (posix threads).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DTAMO_WXMSW_PREFIX=<wxMSW install> ...
set(TAMO_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
