# Shared part of the MinGW-w64 cross toolchains; included by cmake/mingw-<arch>.cmake
# after it has set TAMO_MINGW_ARCH (i686 or x86_64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TAMO_MINGW_ARCH})
set(TAMO_MINGW_HOST ${TAMO_MINGW_ARCH}-w64-mingw32)

# The posix flavour of the compilers: the same threading model the cached wxMSW was
# built with (std::thread and friends work too).
set(CMAKE_C_COMPILER   ${TAMO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER  ${TAMO_MINGW_HOST}-windres)
set(CMAKE_AR           ${TAMO_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB       ${TAMO_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TAMO_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained exe: the GCC runtime, libstdc++ and winpthread are linked in, so
# the program imports nothing but DLLs that every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# wxMSW: a static build installed under TAMO_WXMSW_PREFIX (scripts/build-windows builds
# and caches it). Its bin/wx-config is an absolute symlink into the place it was
# installed to, so the configuration script is called directly and told the prefix:
# the install keeps working wherever the cache lives.
if(TAMO_WXMSW_PREFIX)
  file(GLOB _tamo_wx_configs "${TAMO_WXMSW_PREFIX}/lib/wx/config/${TAMO_MINGW_HOST}-*")
  list(LENGTH _tamo_wx_configs _tamo_wx_count)
  if(NOT _tamo_wx_count EQUAL 1)
    message(FATAL_ERROR "expected one wxMSW configuration under ${TAMO_WXMSW_PREFIX}/lib/wx/config, found: ${_tamo_wx_configs}")
  endif()
  set(wxWidgets_CONFIG_EXECUTABLE ${_tamo_wx_configs} CACHE FILEPATH "wx-config of the cross-built wxMSW" FORCE)
  set(wxWidgets_CONFIG_OPTIONS --prefix=${TAMO_WXMSW_PREFIX} CACHE STRING "" FORCE)
  # Part of the target system: its headers are found there, not re-rooted under MinGW's.
  list(APPEND CMAKE_FIND_ROOT_PATH ${TAMO_WXMSW_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAMO_MINGW_ARCH TAMO_WXMSW_PREFIX)
