# Sourced by the scripts that take Windows screenshots: Wine in a virtual display of its own.
# Needs WINEPREFIX; sets DISPLAY, `wine` and `xvfb_pid` (for the caller's clean-up). Wine's menu
# builder stays off: it would write the prefix's shortcuts into the user's own menus.
wine=/usr/lib/wine/wine64
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
xvfb_pid=""

# The prefix with the dialog fonts and the CJK face (its registry is written with no server
# running, so that it is saved), a 1024x768 display, and Wine's server started inside it.
wine_display_start() {
  wineserver -k >/dev/null 2>&1 || true
  mkdir -p "$WINEPREFIX"
  sh src/desktop/win32/check/wine_prefix.sh
  # The X server takes a display number nobody holds and says which once it accepts clients.
  local number
  exec 9< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null)
  xvfb_pid=$!
  read -r -t 20 number <&9 || { echo "wine-display: Xvfb did not start" >&2; return 1; }
  export DISPLAY=:$number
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
