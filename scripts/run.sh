#!/usr/bin/env bash
# Installs what is missing, builds VUV, its tools and its user guide (everything the README and
# the guide use), and runs it. Without a display it runs headless (Qt's offscreen platform) and
# writes its log lines to stdout; stop it with Ctrl-C.
# It starts connected to an in-process virtual emulator (see docs/virtual-emulator.md). Extra
# arguments go to vuv.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vuv vuv-emu vuv-image vuv-dbg vuv-burn vuv-dap vuv-com user-guide
build=$PWD/build/default
echo "run: the tools are in $build/tools/<tool>/ and vuv-emu in $build/emulator/vuv-emu/; to call them by name:"
echo "run:   export PATH=\"$build/tools/vuv-burn:$build/tools/vuv-image:$build/tools/vuv-dbg:$build/tools/vuv-dap:$build/tools/vuv-com:$build/emulator/vuv-emu:\$PATH\""
args=(--virtual-emulator)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display, running headless with the log on stdout"
  # The offscreen platform warns of each window hint it cannot pass on; nothing is wrong then.
  exec "$build/src/start/vuv" -platform offscreen --log-stdout "${args[@]}" "$@" \
    2> >(grep --line-buffered -v 'This plugin does not support propagateSizeHints()' >&2)
fi
exec "$build/src/start/vuv" "${args[@]}" "$@"
