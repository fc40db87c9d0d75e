#!/usr/bin/env bash
# Whole-process load of a HEX file that fills the 64 KiB image: vuv-image against srec_cat
# reading the same file, as the floor measured in the same run.
#   bench/image/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
runs=${2:-100}
vuv_image=$build/tools/vuv-image/vuv-image

[ -x "$vuv_image" ] || { echo "no $vuv_image: build the vuv-image target first" >&2; exit 2; }
command -v srec_cat >/dev/null || { echo "srec_cat is not installed" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c 65536 /dev/urandom >"$tmp/image.bin"
# Configuration words 0x3FFF 0x3FFF 0x3FFF (byte address 0x4000): the whole chip, a burn
# position vuv-image accepts; random words mostly select none, and vuv-image refuses those.
printf '\377\077\377\077\377\077' | dd of="$tmp/image.bin" bs=1 seek=$((0x4000)) conv=notrunc status=none
srec_cat "$tmp/image.bin" -Binary -o "$tmp/image.hex" -Intel -line-termination=crlf
hex="$tmp/image.hex"
"$vuv_image" "$hex" >/dev/null

echo "file: $(wc -c <"$hex") bytes of HEX text, $runs runs each"

# Mean wall time of one run in microseconds.
mean_us() {
  local start end
  for _ in 1 2 3 4 5; do "$@" >/dev/null; done
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

floor=$(mean_us srec_cat "$hex" -Intel -o /dev/null -Binary)
ours=$(mean_us "$vuv_image" "$hex")
echo "srec_cat:  ${floor} us a run"
echo "vuv-image: ${ours} us a run"
awk -v a="$ours" -v b="$floor" 'BEGIN { printf "vuv-image / srec_cat: %.2f\n", a / b }'
awk -v a="$ours" -v b="$floor" \
  'BEGIN { printf "BENCH|vuv-image loading a full image, whole process|%d us|srec_cat %d us|%.3g|-|-\n", a, b, a / b }'
