#!/usr/bin/env bash
# The Windows installer as its users meet it, under Wine in a virtual display: screenshots of its
# licence page (windows-installer-licence.png) and of its last page with "Run VUV"
# (windows-installer-finish.png). VUV has no licence file of its own yet, so the installer shot
# here is made in a scratch folder with a sample LICENSE that says so; the project's installer
# shows no licence page until LICENSE (or LICENSE.txt) is at the project's root. The installer
# runs in a scratch Wine prefix, so no earlier installation changes its pages.
# Usage: scripts/installer-shots.sh [OUT]   (default build/windows/screenshots; docs/screenshots
# for the user guide). Needs the windows build (cmake --build --preset windows).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build/windows/screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)
build=$root/build/windows
[ -f "$build/CPackConfig.cmake" ] && [ -f "$build/src/start/vuv.exe" ] ||
  { echo "installer-shots: no windows build in $build (cmake --build --preset windows)" >&2; exit 1; }

work=$(mktemp -d)
export WINEDEBUG=-all WINEPREFIX=$work/prefix LOCPATH=$root/build/locale
{ export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8; } 2>/dev/null
. scripts/wine-display.sh
finish() {
  wine_display_stop
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "installer-shots: $*" >&2; exit 1; }

# The installer with the sample licence, built beside the scratch prefix.
cat >"$work/LICENSE" <<'TEXT'
Sample licence text, for the installer's screenshot only.

VUV has no licence file yet. When the project's root holds LICENSE (or LICENSE.txt), the
installer shows it on this page and installs only when the user agrees.
TEXT
(cd "$build" && cpack -G NSIS -B "$work/package" -D CPACK_RESOURCE_FILE_LICENSE="$work/LICENSE" >/dev/null) ||
  fail "cpack could not build the installer"
installer=$(ls "$work"/package/vuv-*-win64.exe)

wine_display_start

target='C:\VUV-shots'
installed=$($wine winepath -u "$target" 2>/dev/null)
$wine explorer /desktop=setup,1024x768 "$installer" "/D=$target" </dev/null >/dev/null 2>&1 &

# The screen once it has stopped changing (a page drawn, a progress bar at its end); pictures are
# compared by their pixels' signature (a PNG file carries its time too).
pixels() { identify -format '%#' "$1"; }
settle() {
  local before="" now
  for _ in $(seq 40); do
    import -window root "$work/now.png"
    now=$(pixels "$work/now.png")
    [ "$now" = "$before" ] && return 0
    before=$now
    sleep 0.5
  done
  fail "the installer's window did not settle"
}
shot() {
  trim_desktop "$work/now.png" "$out/windows-installer-$1.png"
  echo "installer-shots: $out/windows-installer-$1.png"
}
page() { settle; cp "$work/now.png" "$work/$1.png"; }
differs() { [ "$(pixels "$work/$1.png")" != "$(pixels "$work/$2.png")" ] || fail "$3"; }

sleep 2
page welcome
xdotool key Return; page licence
differs welcome licence "Next on the welcome page showed no licence page"
shot licence
# I Agree, the folder, the Start menu folder and Install: the files page ends on the last page.
xdotool key Return; page folder
differs licence folder "the licence page did not take I Agree"
xdotool key Return; sleep 1
xdotool key Return
for _ in $(seq 60); do [ -f "$installed/bin/vuv.exe" ] && [ -f "$installed/Uninstall.exe" ] && break; sleep 0.5; done
[ -f "$installed/Uninstall.exe" ] || fail "the installer did not install"
sleep 1
page finish
shot finish
