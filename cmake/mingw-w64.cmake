# Cross-builds for 64-bit Windows with the mingw-w64 compilers (Debian: g++-mingw-w64-x86-64):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# KESTAN_MINGW_TRIPLET chooses another compiler prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTAN_MINGW_TRIPLET x86_64-w64-mingw32 CACHE STRING "Prefix of the mingw-w64 tools")
set(triplet ${KESTAN_MINGW_TRIPLET})

# The POSIX thread model, which GoogleTest needs for std::mutex; the static link puts its
# threading library into each program, so no DLL of it is needed at run time.
find_program(CMAKE_C_COMPILER NAMES ${triplet}-gcc-posix ${triplet}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${triplet}-g++-posix ${triplet}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CMake and CTest run the cross-built programs where Wine is installed.
find_program(KESTAN_WINE NAMES wine64 wine)
if(KESTAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTAN_WINE})
endif()
