# Cross-building the module as a Windows x64 DLL with Debian's MinGW-w64
# (scripts/setup --windows installs it). The posix-threads variant of the
# compiler: the win32-threads one has no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUELTA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUELTA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELTA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELTA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUELTA_MINGW_PREFIX})
# Programs from the build machine; libraries and headers only from the target's tree.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
