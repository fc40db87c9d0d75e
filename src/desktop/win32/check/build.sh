#!/bin/sh
# Cross-compiles the Windows backend, its demo and its tests into build/win32/ (or $BUILD_DIR).
#   build.sh test        also runs the tests under Wine in a virtual display
#   build.sh shot FILE   also runs the demo there and saves a screenshot of it to FILE (PNG)
# Wine runs in a Chinese locale with a CJK font, in its own prefix under the build folder. Its
# services start with the first program of a server, holding its output: they are started
# first, with their output sent nowhere, or ctest would wait on the pipe for good.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=${BUILD_DIR:-$root/build/win32}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
[ -n "$1" ] || exit 0
export WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d" WINEPREFIX=${WINEPREFIX:-$build/wineprefix} LOCPATH=${LOCPATH:-$build/locale}
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
mkdir -p "$WINEPREFIX"
"$here/wine_prefix.sh"
case "$1" in
  test)
    xvfb-run -a -s "-screen 0 1280x1024x24" sh -c \
      "wineserver -p; /usr/lib/wine/wine64 wineboot >/dev/null 2>&1; cd '$build' && ctest --output-on-failure; status=\$?; wineserver -k; exit \$status" ;;
  shot)
    out=$(realpath "$2")
    xvfb-run -a -s "-screen 0 1024x768x24" sh -c \
      "wineserver -p; /usr/lib/wine/wine64 wineboot >/dev/null 2>&1; /usr/lib/wine/wine64 explorer /desktop=vuv,1024x768 '$build/vuv_win32_demo.exe' --quit-after 8000 \
         >'$build/demo.log' 2>&1 & sleep 5; import -window root -crop 600x410+0+0 '$out'; wait; wineserver -k" ;;
esac
