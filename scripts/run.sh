#!/usr/bin/env bash
# Installs what is missing, builds VUV and runs it. Without a display it runs headless
# (Qt's offscreen platform) and writes its log lines to stdout; stop it with Ctrl-C.
# It starts connected to an in-process virtual emulator (see docs/virtual-emulator.md). Extra
# arguments go to vuv.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vuv vuv-emu vuv-image vuv-dbg
args=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display, running headless with the log on stdout"
  args+=(-platform offscreen --log-stdout)
fi
args+=(--virtual-emulator)
exec build/default/src/start/vuv "${args[@]}" "$@"
