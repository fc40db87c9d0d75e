#!/usr/bin/env bash
# Starts VUV under Xvfb and saves screenshots of its window to docs/screenshots/.
# Usage: scripts/screenshot.sh [build dir]   (default build/default, built beforehand)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
out=docs/screenshots
mkdir -p "$out"
work=$(mktemp -d)
trap 'kill $vuv_pid $xvfb_pid 2>/dev/null || true; rm -rf "$work"' EXIT

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# A program folder of its own, so the screenshot shows the default settings.
cp "$build/src/app/vuv" "$work/vuv"
"$work/vuv" "$@" >/dev/null 2>&1 &
vuv_pid=$!
window=""
for _ in $(seq 100); do
  window=$(xdotool search --name '^VUV\(V0\.008\)$' 2>/dev/null | head -n 1) && [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "screenshot: VUV window did not appear" >&2; exit 1; }
sleep 1
import -window "$window" "$out/main.png"
echo "screenshot: $out/main.png"
