# The Windows build: the machine's services (src/platform/windows), the portable parts of the
# host and FAT backends, and kestan.exe, a static executable that needs no DLL beyond Windows'
# own. Included from the top-level CMakeLists.txt when the target is Windows.

file(GLOB WINDOWS_SOURCES CONFIGURE_DEPENDS src/platform/windows/*.cpp)
list(REMOVE_ITEM WINDOWS_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/windows/windows_main.cpp)
# The FAT reader works on bytes in memory; its file mapping (fat_image.cpp) is POSIX, and
# windows_fat_image.cpp maps the image file instead.
file(GLOB WINDOWS_FAT_SOURCES CONFIGURE_DEPENDS src/platform/fat/*.cpp)
list(REMOVE_ITEM WINDOWS_FAT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/fat/fat_image.cpp)
# From the host backend: aliases of long names, KESTANDRIVES, the command tail, code page 437.
set(WINDOWS_HOST_SOURCES
    src/platform/host/short_names.cpp
    src/platform/host/drive_mappings.cpp
    src/platform/host/command_tail.cpp
    src/platform/host/cp437.cpp)
kestan_library(kestan_windows ${WINDOWS_SOURCES} ${WINDOWS_FAT_SOURCES} ${WINDOWS_HOST_SOURCES})
target_link_libraries(kestan_windows PUBLIC kestan_base)

set(KESTAN_STATIC_LINK -static -static-libgcc -static-libstdc++)

add_executable(kestan src/platform/windows/windows_main.cpp)
target_link_libraries(kestan PRIVATE kestan_run kestan_windows)
target_link_options(kestan PRIVATE ${KESTAN_STATIC_LINK})
set_target_properties(kestan PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The test suites, cross-built with GoogleTest from source (Debian's libgtest-dev ships it in
# /usr/src/googletest). They are not part of the default build: build the target
# windows_tests, then run the programs in tests/ under Wine (tests/platform/windows/
# run_wine_tests.sh does both).
set(KESTAN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows tests")
if(KESTAN_TESTS AND EXISTS ${KESTAN_GTEST_SOURCE_DIR}/CMakeLists.txt)
  add_subdirectory(tests/platform/windows)
endif()
