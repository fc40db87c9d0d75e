#!/usr/bin/env bash
# A whole session without hardware: VUV headless with the virtual emulator, a small program
# assembled with gpasm, burned through the debugger's program write, then a breakpoint, run,
# register reads and a step, each printed with its answer.
# Usage: scripts/demo.sh [build dir]   (default build/default, built beforehand)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/default}" && pwd)
work=$(mktemp -d)
vuv_pid=""
trap 'kill $vuv_pid 2>/dev/null || true; rm -rf "$work"' EXIT

step() { printf '\n== %s\n' "$*"; }

step "assemble a counting loop with gpasm"
cat > "$work/count.asm" <<'ASM'
        processor 16f877a
count   equ     0x20
        org     0
start:  clrf    count
loop:   incf    count, f        ; address 1
        movf    count, w        ; address 2
        xorlw   5
        btfss   3, 2            ; Z set when count reached 5
        goto    loop
done:   movf    count, w        ; address 6
        goto    start
        org     0x2000
        dw      0x3FFF, 0x3FFF, 0x3FFF
        end
ASM
(cd "$work" && gpasm -p 16f877a -o count.hex count.asm)
cat "$work/count.hex"

step "start VUV headless with the virtual emulator"
port=$((20000 + RANDOM % 10000))
# A copy of its own keeps its settings file (beside the program) and session log in the demo's
# folder: the user's own VUV keeps its settings and recent files.
cp "$build/src/start/vuv" "$work/vuv"
XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen "$work/vuv" --lang zh --virtual-emulator --no-hid --port "$port" \
  --log-stdout "$work/count.hex" > "$work/vuv.log" 2>&1 &
vuv_pid=$!
for _ in $(seq 50); do grep -q "USB设备已打开" "$work/vuv.log" 2>/dev/null && break; sleep 0.1; done
sed 's/^/  vuv: /' "$work/vuv.log"

dbg() {
  step "vuv-dbg $*"
  "$build/tools/vuv-dbg/vuv-dbg" --port "$port" --timeout 10 "$@"
}
dbg identify
# An IDE's program write: the image differs from what the emulator holds, so VUV burns it.
dbg reinit write prog "$work/count.hex"
dbg break 6
dbg run
dbg read wreg read pc read sfr 0x20 1 read stack   # stopped before address 6: count = 5, W = 5 xor 5
dbg step read pc read wreg   # movf count, w has run: W = count

step "what VUV logged"
sed 's/^/  vuv: /' "$work/vuv.log" | grep -v propagateSizeHints
