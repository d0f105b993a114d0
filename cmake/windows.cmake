# The Windows build: the machine's services (src/platform/windows) over the parts every machine
# shares, and kestan.exe, a static executable that needs no DLL beyond Windows' own. Included
# from the top-level CMakeLists.txt when the target is Windows.

kestan_layer(kestan_platform_windows platform/windows DEPENDS kestan_platform_common
             kestan_platform_iso9660)

set(KESTAN_STATIC_LINK -static -static-libgcc -static-libstdc++)

add_executable(kestan src/app/windows_main.cpp)
target_link_libraries(kestan PRIVATE kestan_run kestan_platform_windows)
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
