#!/usr/bin/env bash
# Starts VUV under Xvfb with the virtual emulator and saves a screenshot of every page to
# docs/screenshots/: main.png (emulator page, connected, no result yet), pass.png (after a
# program burned through the debugger), fail.png (after the chip refused a second program at
# the same position), refusal.png (the burn button refusing the position burned on this
# connection: a long line, wrapped and read whole), burn-confirm.png (the burn button's question
# for the next position), resized.png (the window made larger: the log takes the room),
# config.png, firmware.png and about.png; the same in English as *-en.png.
# Usage: scripts/screenshot.sh [build dir]   (default build/default, built beforehand)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
out=docs/screenshots
mkdir -p "$out"
work=$(mktemp -d)
vuv_pid="" xvfb_pid=""
trap 'kill $vuv_pid $xvfb_pid 2>/dev/null || true; rm -rf "$work"' EXIT

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# A small program with its configuration words (1K mode, position 0: word 1 bit 13 set).
cp scripts/screenshot-program.asm "$work/demo.asm"
(cd "$work" && gpasm -p 16f877a -o demo.hex demo.asm >/dev/null 2>&1)
# The same with another loop count: a different program for the same position.
sed 's/movlw 5/movlw 7/' "$work/demo.asm" > "$work/again.asm"
(cd "$work" && gpasm -p 16f877a -o again.hex again.asm >/dev/null 2>&1)
# The same program for position 1 (word 2 bit 13 clear): the window asks before burning it.
sed 's/dw 0x3FFF, 0x3800, 0x3FFF/dw 0x3FFF, 0x3800, 0x1FFF/' "$work/demo.asm" > "$work/next.asm"
(cd "$work" && gpasm -p 16f877a -o next.hex next.asm >/dev/null 2>&1)

# One window in one language: every page, a pass, a fail, the burn question and the About box.
session() {
  # A program folder of its own, so that the settings file starts fresh.
  # Where the tabs and the menu bar's last item, About, sit in this language's texts.
  lang=$1 suffix=$2 emulator_x=$3 config_x=$4 firmware_x=$5 about_x=$6
  rm -rf "$work/run" && mkdir -p "$work/run" && cp "$work/demo.hex" "$work/again.hex" "$work/run/"
  cp "$build/src/start/vuv" "$work/run/vuv"
  port=$((20000 + RANDOM % 10000))
  # Its settings beside its copy, its session log in the work folder: nothing in the user's.
  XDG_DATA_HOME="$work/data" "$work/run/vuv" --lang "$lang" --virtual-emulator --no-hid --port "$port" "$work/run/demo.hex" >/dev/null 2>&1 &
  vuv_pid=$!
  window=""
  for _ in $(seq 100); do
    window=$(xdotool search --name '^VUV\(V0\.008\)$' 2>/dev/null | head -n 1) && [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "screenshot: VUV window did not appear" >&2; exit 1; }
  sleep 1

  shot() { sleep 0.7; import -window "$1" "$out/$2"; echo "screenshot: $out/$2"; }
  click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

  shot "$window" main${suffix}.png
  "$build/tools/vuv-dbg/vuv-dbg" --port "$port" --timeout 10 write prog "$work/run/demo.hex" >/dev/null || true
  shot "$window" pass${suffix}.png
  # The file is rebuilt with another program: position 0 is burned already, and the chip refuses.
  cp "$work/run/again.hex" "$work/run/demo.hex"
  "$build/tools/vuv-dbg/vuv-dbg" --port "$port" --timeout 10 write prog "$work/run/demo.hex" >/dev/null || true
  shot "$window" fail${suffix}.png
  # Position 0 was burned on this connection: the burn button refuses it before any question.
  click 100 210
  shot "$window" refusal${suffix}.png
  # The burn button asks before anything is written; Escape answers no and nothing is burned.
  cp "$work/next.hex" "$work/run/demo.hex"
  click 100 210
  sleep 1
  box=$(xdotool search --onlyvisible --pid "$vuv_pid" 2>/dev/null | grep -vx "$window" | tail -n 1 || true)
  if [ -n "$box" ]; then
    eval "$(xdotool getwindowgeometry --shell "$box")"
    bx=$X by=$Y bw=$WIDTH bh=$HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$window")"
    left=$(( X < bx ? X : bx )) top=$(( Y < by ? Y : by ))
    right=$(( X + WIDTH > bx + bw ? X + WIDTH : bx + bw )) bottom=$(( Y + HEIGHT > by + bh ? Y + HEIGHT : by + bh ))
    sleep 0.7
    import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage "$out/burn-confirm${suffix}.png"
    echo "screenshot: $out/burn-confirm${suffix}.png"
    xdotool key Escape
    sleep 0.5
  else
    echo "screenshot: the burn confirmation did not appear" >&2
  fi
  click "$config_x" 85; shot "$window" config${suffix}.png
  click "$emulator_x" 85
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool windowmove "$window" 0 0  # the whole window on the screen
  xdotool windowsize "$window" $((WIDTH + 300)) $((HEIGHT + 180))
  shot "$window" resized${suffix}.png
  xdotool windowsize "$window" "$WIDTH" "$HEIGHT"
  click "$firmware_x" 85; shot "$window" firmware${suffix}.png
  click "$emulator_x" 85
  # The About box opens from the menu bar's last item.
  click "$about_x" 8
  sleep 0.5
  about=$(xdotool search --name '^(About|关于) QEN-VUV$' | head -n 1)
  [ -n "$about" ] && shot "$about" about${suffix}.png
  # Closed first: a VUV asked to end waits for its own boxes to close.
  xdotool key Return 2>/dev/null || true
  sleep 0.3
  kill $vuv_pid 2>/dev/null || true
  wait $vuv_pid 2>/dev/null || true
}

session zh "" 38 95 157 253
session en "-en" 46 133 220 362
