# Cross toolchain for x86_64 Windows with Debian's MinGW-w64 (posix threads).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DTAMO_WXMSW_PREFIX=<wxMSW install> ...
set(TAMO_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
