#!/usr/bin/env bash
# Runs every benchmark and prints one table: each figure, its floor or peer measured in the
# same run, the ratio and the goal. Each program's own report goes to build/bench-logs/.
# Usage: scripts/bench.sh   (builds the default preset first; takes a few minutes)
# Exits 1, naming them, when any program failed; its row then says "failed".
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
build=build/default
logs=build/bench-logs
mkdir -p "$logs"
export QT_QPA_PLATFORM=offscreen

failed=()
run() {
  local name=$1
  shift
  echo "bench: $name" >&2
  if ! "$@" >"$logs/$name.txt" 2>&1; then
    echo "BENCH|$name|failed, see $logs/$name.txt|||-|FAILED" >>"$logs/$name.txt"
    failed+=("$name")
  fi
}
run log "$build/bench/log/bench_log"
run image "$build/bench/image/bench_image" --benchmark_color=false
run image-process bash bench/image/run.sh "$build" 50
run usb-link "$build/bench/usb/bench_usb_link"
run app "$build/bench/app/bench_app"
run debugger "$build/bench/debugger/bench_debugger"
run debugger-flood "$build/bench/debugger/bench_debugger_flood"
run debugger-soak "$build/bench/debugger/bench_debugger_soak" 60 4
run debugger-dap "$build/bench/debugger/bench_debugger_dap"
run transfer "$build/bench/transfer/bench_transfer"
run burn bash bench/burn/run.sh "$build" 3
run pic-core "$build/bench/pic_core/bench_pic_core" --benchmark_color=false
run records "$build/bench/records/bench_records" --benchmark_color=false
run production "$build/bench/production/bench_production" 9

cat "$logs"/*.txt | grep -a -o 'BENCH|.*' | awk -F'|' '
  BEGIN { printf "%-52s %-20s %-30s %8s %-10s %s\n", "figure", "value", "floor or peer", "ratio", "goal", "";
          printf "%-52s %-20s %-30s %8s %-10s %s\n", "------", "-----", "-------------", "-----", "----", "" }
  { printf "%-52s %-20s %-30s %8s %-10s %s\n", $2, $3, $4, $5, $6, ($7 == "-" ? "" : $7) }'

# A row that failed measured nothing: say so where nobody can miss it, and fail the run.
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: FAILED: ${failed[*]} (see $logs/)" >&2
  exit 1
fi
