# Sourced by the scripts that take Windows screenshots: Wine in a virtual display of its own.
# Needs WINEPREFIX; sets DISPLAY, `wine` and `xvfb_pid` (for the caller's clean-up).
wine=/usr/lib/wine/wine64
xvfb_pid=""

# The prefix with the dialog fonts and the CJK face (its registry is written with no server
# running, so that it is saved), a 1024x768 display, and Wine's server started inside it.
wine_display_start() {
  wineserver -k >/dev/null 2>&1 || true
  mkdir -p "$WINEPREFIX"
  sh src/desktop/win32/check/wine_prefix.sh
  local display=:$((70 + RANDOM % 40))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  wineserver -p
  $wine wineboot </dev/null >/dev/null 2>&1
}

# trim_desktop WHOLE OUT: Wine's desktop is one colour wherever no window is: OUT keeps what
# differs from it.
trim_desktop() {
  local background
  background=$(convert "$1" -format '%[pixel:p{1023,767}]' info:)
  convert "$1" -bordercolor "$background" -border 1 -trim +repage "$2"
}

# Ends Wine's server and the display (for the caller's EXIT trap).
wine_display_stop() {
  wineserver -k >/dev/null 2>&1 || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
