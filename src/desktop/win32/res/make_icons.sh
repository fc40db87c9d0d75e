#!/bin/sh
# Draws the icons of src/desktop/qt/icons.cpp into .ico files here (run on the Linux build host
# after changing a drawing; the files are committed).
set -e
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -fPIC -I"$src" $(pkg-config --cflags Qt6Gui) "$here/make_icons.cpp" "$src/desktop/qt/icons.cpp" \
    $(pkg-config --libs Qt6Gui) -o "$out/make_icons"
QT_QPA_PLATFORM=offscreen "$out/make_icons" "$here"
