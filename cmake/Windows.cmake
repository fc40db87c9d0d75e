# The Windows build's settings (included from the top level when WIN32).

# Unicode (wide) Win32 calls throughout, Windows 10 the oldest system served, and C99 printf
# formats (%zu, %lld) from the mingw runtime instead of msvcrt's.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 __USE_MINGW_ANSI_STDIO=1 NOMINMAX
                        WIN32_LEAN_AND_MEAN)

# The native desktop backend's resources (icons, version information, manifest).
enable_language(RC)

# When cross-compiling, tests start through a small wrapper around Wine that keeps its own prefix
# in the build folder and starts Wine's server first (see wine-run.sh.in).
if(CMAKE_CROSSCOMPILING)
  set(VUV_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "The Wine prefix the tests run in")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()
