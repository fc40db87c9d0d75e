#!/usr/bin/env bash
# vuv.exe as its users meet it, under Wine in a virtual display: started with the in-process
# virtual emulator and a HEX file, a debugger client from Linux (vuv-dbg) burns the program
# through it (the burn must pass), then another program for the same position (the chip must
# refuse it), and a screenshot of each page is saved: windows-main.png, windows-pass.png,
# windows-fail.png, windows-burn-confirm.png, windows-config.png, windows-firmware.png,
# windows-about.png. Any step that does not happen fails the script.
# Usage: scripts/smoke-windows.sh [OUT]   (default build/windows/screenshots; docs/screenshots for
# the user guide). Needs the windows build and a Linux vuv-dbg (build/ci, else build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build/windows/screenshots}
mkdir -p "$out"
build=$root/build/windows
vuv_exe=$build/src/start/vuv.exe
dbg=""
for d in build/ci build/default; do
  [ -x "$d/tools/vuv-dbg/vuv-dbg" ] && { dbg=$root/$d/tools/vuv-dbg/vuv-dbg; break; }
done
[ -f "$vuv_exe" ] || { echo "smoke-windows: no $vuv_exe (cmake --build --preset windows)" >&2; exit 1; }
[ -n "$dbg" ] || { echo "smoke-windows: no Linux vuv-dbg in build/ci or build/default" >&2; exit 1; }

export WINEDEBUG=-all WINEPREFIX=$build/wine-prefix LOCPATH=$root/build/locale
# (bash itself cannot take a locale from LOCPATH and would say so; Wine can)
{ export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8; } 2>/dev/null
. scripts/wine-display.sh
work=$(mktemp -d)
finish() {
  wine_display_stop
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "smoke-windows: $*" >&2; [ -f "$work/vuv.log" ] && sed 's/^/  vuv: /' "$work/vuv.log" >&2; exit 1; }

wine_display_start

# A small program with its configuration words (1K mode, position 0), the same with another
# loop count (a different program for the same position), and the first for position 1.
cp scripts/screenshot-program.asm "$work/demo.asm"
sed 's/movlw 5/movlw 7/' "$work/demo.asm" > "$work/again.asm"
sed 's/dw 0x3FFF, 0x3800, 0x3FFF/dw 0x3FFF, 0x3800, 0x1FFF/' "$work/demo.asm" > "$work/next.asm"
(cd "$work" && gpasm -p 16f877a -o demo.hex demo.asm >/dev/null && gpasm -p 16f877a -o again.hex again.asm >/dev/null &&
  gpasm -p 16f877a -o next.hex next.asm >/dev/null) \
  || fail "gpasm could not assemble the demo program"
hex_windows=$($wine winepath -w "$work/demo.hex" 2>/dev/null)
log_windows=$($wine winepath -w "$work/vuv.log" 2>/dev/null)

# Wine's own desktop window gives vuv.exe a title bar without a window manager.
port=$((20000 + RANDOM % 10000))
$wine explorer /desktop=vuv,1024x768 "$vuv_exe" --lang zh --virtual-emulator --no-hid --port "$port" \
  --log-file "$log_windows" "$hex_windows" </dev/null >/dev/null 2>&1 &
ready=""
for _ in $(seq 60); do
  "$dbg" --port "$port" --timeout 2 -q identify >/dev/null 2>&1 && { ready=1; break; }
  sleep 0.5
done
[ -n "$ready" ] || fail "vuv.exe did not answer a debugger on port $port"
sleep 1

shot() {
  sleep 0.7
  import -window root "$work/whole.png"
  trim_desktop "$work/whole.png" "$out/windows-$1.png"
  echo "smoke-windows: $out/windows-$1.png"
}
# The dialog sits at the desktop's top left corner; places are the window's own pixels.
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.3; }

shot main
"$dbg" --port "$port" --timeout 20 write prog "$work/demo.hex" >/dev/null || fail "the burn through the debugger did not pass"
echo "smoke-windows: a debugger from Linux burned demo.hex through vuv.exe"
shot pass
cp "$work/again.hex" "$work/demo.hex"
status=0
"$dbg" --port "$port" --timeout 20 write prog "$work/demo.hex" >/dev/null 2>&1 || status=$?
[ "$status" -eq 4 ] || fail "a second program for the burned position ended with status $status, not 4 (refused)"
echo "smoke-windows: the chip refused a second program for the same position"
shot fail
# The burn button asks first (the question reaches out of the window, so the shot is larger);
# Escape answers no and nothing is burned. The file now names position 1: position 0 was burned
# on this connection, and a burn there is refused before any question.
cp "$work/next.hex" "$work/demo.hex"
size() { identify -format '%wx%h' "$out/windows-$1.png"; }
click 95 230
shot burn-confirm
[ "$(size burn-confirm)" != "$(size main)" ] || fail "the burn button asked no question"
xdotool key Escape
sleep 0.5
click 93 105; shot config
click 148 105; shot firmware
click 40 105
# 关于 (About) on the menu bar, as the dialog font that the build's prefix installs places it.
click 256 32; shot about
# The box opens in its own time under a loaded Wine: look again for a few seconds.
for _ in 1 2 3 4 5 6 7 8; do
  [ "$(size about)" != "$(size main)" ] && break
  sleep 0.5
  shot about
done
[ "$(size about)" != "$(size main)" ] || fail "the About box did not open"
grep -q "烧录完成" "$work/vuv.log" || fail "vuv.exe logged no finished burn"
grep -q "烧录已取消" "$work/vuv.log" || fail "Escape at the burn question did not cancel the burn"
