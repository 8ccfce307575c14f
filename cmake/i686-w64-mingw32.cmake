# Cross build of the 32-bit Windows console program with Debian's
# mingw-w64 (g++-mingw-w64-i686-win32):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(HOPSCOPE_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${HOPSCOPE_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${HOPSCOPE_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${HOPSCOPE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${HOPSCOPE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that needs no DLL beside it, not even the compiler's runtime.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
