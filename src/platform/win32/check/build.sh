#!/bin/sh
# Cross-compiles the Windows backend, its demo and its tests into build/win32/ (or $1), and with
# "test" runs the tests under Wine in a virtual display. Wine's output goes to files: a pipe
# would wait for the wine server to end.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=${BUILD_DIR:-$root/build/win32}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
if [ "$1" = test ]; then
  export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
  "$here/wine_prefix.sh"
  xvfb-run -a -s "-screen 0 1280x1024x24" sh -c "wineserver -p; cd '$build' && ctest --output-on-failure; status=\$?; wineserver -k; exit \$status"
fi
