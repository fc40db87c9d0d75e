#!/usr/bin/env bash
# Parallel burning: one vuv-burn burns a whole 8K program into 8 virtual emulators (vuv-emu
# processes at the full-speed report time), against one emulator burned alone by vuv-burn in
# the same run. The pauses between pieces overlap; only the host's own work adds.
#   bench/burn/run.sh [BUILD_DIR] [RUNS]   (median of RUNS, 3 by default)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
runs=${2:-3}
emu=$build/emulator/vuv-emu/vuv-emu
burn=$build/tools/vuv-burn/vuv-burn
for p in "$emu" "$burn"; do [ -x "$p" ] || { echo "no $p: build it first" >&2; exit 2; }; done

tmp=$(mktemp -d)
export XDG_RUNTIME_DIR=$tmp/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

# A whole-chip program: 8,192 words and configuration words selecting 8K.
python3 - >"$tmp/prog.hex" <<'PY'
def record(address, data):
    b = [len(data), address >> 8, address & 255, 0] + data
    return ":" + "".join("%02X" % x for x in b) + "%02X" % (-sum(b) & 255)
lines = []
for at in range(0, 0x4000, 16):
    words = [(at // 2 + i) * 7 & 0x3FFF for i in range(8)]
    lines.append(record(at, [x for w in words for x in (w & 255, w >> 8)]))
lines.append(record(0x4000, [0xFF, 0x3F, 0xFF, 0x3F, 0xFF, 0x3F]))
lines.append(":00000001FF")
print("\n".join(lines))
PY

# Each run burns fresh emulators (a burned chip refuses its position): run r uses single<r>
# and par<r>_0..7.
for r in $(seq 1 "$runs"); do
  for name in single$r $(for i in 0 1 2 3 4 5 6 7; do echo par${r}_$i; done); do
    "$emu" --report-time full-speed --name "$name" >"$tmp/$name.out" 2>&1 &
    pids+=($!)
  done
done
for r in $(seq 1 "$runs"); do
  for name in single$r par${r}_7; do
    for _ in $(seq 200); do grep -q "device $name on" "$tmp/$name.out" 2>/dev/null && break; sleep 0.05; done
  done
done
sleep 1

now_ms() { date +%s%3N; }
single=() parallel=()
for r in $(seq 1 "$runs"); do
  start=$(now_ms)
  "$burn" "$tmp/prog.hex" -q --device single$r </dev/null || { echo "single burn failed" >&2; exit 1; }
  single+=($(($(now_ms) - start)))
  devices=()
  for i in 0 1 2 3 4 5 6 7; do devices+=(--device par${r}_$i); done
  start=$(now_ms)
  "$burn" "$tmp/prog.hex" -q "${devices[@]}" </dev/null || { echo "parallel burn failed" >&2; exit 1; }
  parallel+=($(($(now_ms) - start)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
s=$(median "${single[@]}")
p=$(median "${parallel[@]}")
echo "single: ${single[*]} ms; 8 in parallel: ${parallel[*]} ms"
awk -v p="$p" -v s="$s" 'BEGIN { ratio = p / s;
  printf "BENCH|vuv-burn 8 emulators in parallel (8K program)|%d ms|one emulator alone %d ms|%.3f|<= 1.15|%s\n",
         p, s, ratio, ratio <= 1.15 ? "met" : "MISSED" }'
