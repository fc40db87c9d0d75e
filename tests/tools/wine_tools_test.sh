#!/bin/sh
# The Windows tools as a person runs them, under Wine: at a real console (Wine gives a program
# a console when its stdin is a terminal, so `script` lends it a pseudo-terminal), with paths
# in Chinese and with spaces, in a Chinese and an English locale (ANSI code pages 936 and 1252).
#
#   wine_tools_test.sh CASE BUILD_DIR
#     terminal  vuv-burn at a console refuses without --yes and burns with it, with progress
#     paths     every tool reads and writes a path like "烧录 目录/程序 一.hex" in both locales
#               (vuv-dbg's file read alone: its connection is refused)
#     errors    the system's reasons (a connection refused, a file not found) in vuv-dbg, vuv-burn,
#               vuv-image and vuv-dap, text and --json (vuv-image's JSON holds no reason), in each
#               locale and each language: UTF-8, no line end inside, Chinese words exactly when
#               the language is Chinese
#     help      no help text speaks of what Windows does not have (hidraw, SIGUSR1, sockets)
#     no-display  vuv.exe where Wine has no display: one line on stderr and status 6, no abort
#     vuv-com   vuv.com runs vuv.exe from its folder at this console and returns its status
#     vuv-com-log  vuv.exe's Chinese log lines through vuv.com at the console (needs a display)
#     dbg-write vuv-dbg writes a program from such a path into vuv.exe (needs a display)
set -u
# These programs need their console and their exit codes as they are: no launcher in between.
unset VUV_WINE_RESTART_UNSTARTED
case_name=$1
build=$2
wine_run=$build/wine-run.sh
burn=$build/tools/vuv-burn/vuv-burn.exe
image=$build/tools/vuv-image/vuv-image.exe
dbg=$build/tools/vuv-dbg/vuv-dbg.exe
emu=$build/emulator/vuv-emu/vuv-emu.exe
dap=$build/tools/vuv-dap/vuv-dap.exe
export WINEDEBUG=-all

work=$(mktemp -d /tmp/vuv-wine-tools-XXXXXX)
children=""
cleanup() {
  for pid in $children; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# expect_status WHAT EXPECTED ACTUAL [FILE...]: the files are shown when it differs.
expect_status() {
  what=$1 expected=$2 actual=$3
  shift 3
  [ "$actual" = "$expected" ] && return 0
  fail "$what: exit status $actual, expected $expected"
  for f in "$@"; do echo "--- $f"; cat "$f"; done
  return 1
}
# expect_text WHAT TEXT FILE
expect_text() {
  grep -qF -- "$2" "$3" && return 0
  fail "$1: '$2' not in $3"
  echo "--- $3"
  cat "$3"
}

# A Chinese locale; glibc builds it into the build folder when the system has none.
zh_locale() {
  if ! LC_ALL=C locale -a 2>/dev/null | grep -qi '^zh_CN.utf8$'; then
    export LOCPATH="${LOCPATH:-$build/locale}"
    if [ ! -d "$LOCPATH/zh_CN.UTF-8" ]; then
      mkdir -p "$LOCPATH"
      flock "$LOCPATH.lock" sh -c "[ -d '$LOCPATH/zh_CN.UTF-8' ] || localedef -i zh_CN -f UTF-8 '$LOCPATH/zh_CN.UTF-8'"
    fi
  fi
  export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
}
en_locale() {
  unset LOCPATH
  export LANG=C.UTF-8 LC_ALL=C.UTF-8
}

# A short program for a 4K chip at position 0 (the configuration words 3FFF 3BFF 3FFF).
write_hex() {
  sed 's/$/\r/' <<'EOF'
:1000000003000A00110018001F0026002D00340014
:100010003B0042004900500057005E0065006C0044
:06400000FF3FFF3BFF3F04
:00000001FF
EOF
}

# start_emulator NAME [ARGS...]: a vuv-emu that serves NAME; its output in NAME.out.
start_emulator() {
  name=$1
  shift
  "$wine_run" "$emu" --name "$name" "$@" </dev/null >"$name.out" 2>"$name.err" &
  pid=$!
  children="$children $pid"
  tries=0
  while ! grep -q "device $name on" "$name.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ] || ! kill -0 $pid 2>/dev/null; then
      fail "vuv-emu $name did not start"
      cat "$name.out" "$name.err"
      return 1
    fi
    sleep 0.1
  done
  # The socket's path as Windows writes it, one separator throughout.
  if grep "device $name on" "$name.out" | grep -q /; then fail "vuv-emu $name: $(grep "device $name on" "$name.out")"; fi
}

# at_console COMMAND: runs the shell command with a pseudo-terminal as its terminal; the
# command's own redirections decide which streams stay on it. The terminal's text goes to
# console.txt, its escapes taken out.
at_console() {
  script -qec "$1" /dev/null </dev/null >console.raw
  status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' console.raw >console.txt
  return $status
}

terminal_case() {
  zh_locale
  write_hex >prog.hex
  device=tty$$
  start_emulator "$device" || return
  # stdin alone at the console: what the tool prints stays readable in files.
  at_console "'$wine_run' '$burn' prog.hex --device $device >refused.out 2>refused.err"
  expect_status "without --yes" 2 $? refused.out refused.err
  expect_text "without --yes" "加上--yes再运行" refused.err  # in the system's language, Chinese here
  # stdin and stderr at the console: the progress lines are drawn there.
  at_console "'$wine_run' '$burn' prog.hex --device $device --yes >burned.out"
  expect_status "with --yes" 0 $? burned.out console.txt
  expect_text "with --yes" "$device burned" burned.out
  expect_text "progress at the console" "100%" console.txt
  # Its position 0 was blank for the burn above, so the refused run burned nothing; now it is
  # used, so that burn was real. The chip's Chinese reason reads as such at the console.
  at_console "'$wine_run' '$burn' prog.hex --device $device --yes"
  expect_status "burn again" 4 $? console.txt
  expect_text "burn again" "已经烧录过一次" console.txt
}

paths_case() {
  folder="烧录 目录"
  mkdir "$folder"
  write_hex >"$folder/程序 一.hex"
  printf '[chip]\npresent = yes\n' >"$folder/场景 一.ini"
  for locale in zh en; do
    ${locale}_locale
    echo "== $LANG"
    file="$folder/程序 一.hex"
    missing="$folder/没有 的.hex"

    "$wine_run" "$image" "$file" </dev/null >image.out 2>image.err
    expect_status "vuv-image $locale" 0 $? image.out image.err
    expect_text "vuv-image $locale" "$file" image.out
    "$wine_run" "$image" "$missing" </dev/null >image.out 2>image.err
    expect_status "vuv-image $locale, a missing file" 3 $? image.err
    expect_text "vuv-image $locale, a missing file" "vuv-image: $missing" image.err

    # The file is read before the connection, which fails (nothing listens there).
    "$wine_run" "$dbg" --host 127.0.0.2 --port 1 write prog "$file" </dev/null >dbg.out 2>dbg.err
    expect_status "vuv-dbg $locale" 1 $? dbg.out dbg.err
    "$wine_run" "$dbg" --host 127.0.0.2 --port 1 write prog "$missing" </dev/null >dbg.out 2>dbg.err
    expect_status "vuv-dbg $locale, a missing file" 3 $? dbg.err
    expect_text "vuv-dbg $locale, a missing file" "$missing" dbg.err

    device=path$$$locale
    trace="$folder/跟踪 $locale.jsonl"
    start_emulator "$device" "$folder/场景 一.ini" --trace "$trace" || continue
    "$wine_run" "$burn" "$file" --device "$device" </dev/null >burn.out 2>burn.err
    expect_status "vuv-burn $locale" 0 $? burn.out burn.err
    # Its header in the system's language.
    if [ "$locale" = zh ]; then header="$file: 4K模式位置0"; else header="$file: 4K position 0"; fi
    expect_text "vuv-burn $locale" "$header" burn.out
    expect_text "vuv-burn $locale" "$device burned" burn.out
    expect_text "vuv-emu --trace $locale" '"op":"OTP_SEND"' "$trace"
    "$wine_run" "$burn" "$missing" --device "$device" </dev/null >burn.out 2>burn.err
    expect_status "vuv-burn $locale, a missing file" 3 $? burn.err
    expect_text "vuv-burn $locale, a missing file" "vuv-burn: $missing" burn.err
  done
}

# reason_in LANGUAGE WHAT TEXT: the system's reason at the end of TEXT reads in LANGUAGE (zh or
# en), as UTF-8 with no line end, no replacement character and no Windows code page's bytes.
reason_in() {
  reason=${3##*: }
  cr=$(printf '\r')
  if ! printf '%s' "$3" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; then
    fail "$2: not UTF-8: $(printf '%s' "$3" | od -c | head -3)"
  elif printf '%s' "$3" | grep -q -e "$cr" -e '\\r' -e '\\n' -e "$(printf '\357\277\275')" -e '\\ufffd'; then
    fail "$2: a line end or a replacement character in '$3'"
  elif [ -z "$reason" ] || [ "$reason" = "$3" ]; then
    fail "$2: no reason in '$3'"
  elif [ "$1" = zh ] && ! printf '%s' "$reason" | LC_ALL=C.UTF-8 grep -qP '[\x{4e00}-\x{9fff}]'; then
    fail "$2: the reason '$reason' is not in Chinese"
  elif [ "$1" = en ] && printf '%s' "$reason" | LC_ALL=C grep -q '[^ -~]'; then
    fail "$2: the reason '$reason' is not in English"
  fi
}

# reason_of_line LANGUAGE WHAT FILE LINES: FILE holds LINES lines (an empty one counts: it would
# show as one) and its first ends with a reason in LANGUAGE.
reason_of_line() {
  if [ "$(wc -l <"$3")" -ne "$4" ]; then
    fail "$2: not $4 lines: $(cat "$3")"
  else
    reason_in "$1" "$2" "$(head -n 1 "$3")"
  fi
}

# A DAP request as an editor sends it.
dap_message() { printf 'Content-Length: %d\r\n\r\n%s' "$(printf '%s' "$1" | wc -c)" "$1"; }

errors_case() {
  printf '\tlist p=16f877a\n\torg 0\nloop\tgoto loop\n\tend\n' >loop.asm
  gpasm -p 16f877a -o loop.hex loop.asm >/dev/null 2>&1 || { fail "gpasm could not assemble loop.asm"; return; }
  for locale in zh en; do
    ${locale}_locale
    for lang in zh en; do
      at="$LANG, --lang $lang"
      # Nothing listens on port 1 of loopback: the connection is refused.
      "$wine_run" "$dbg" --lang $lang --port 1 identify </dev/null >dbg.out 2>dbg.err
      expect_status "vuv-dbg refused, $at" 1 $? dbg.err
      reason_of_line $lang "vuv-dbg refused, $at" dbg.err 1
      "$wine_run" "$dbg" --lang $lang --json --port 1 identify </dev/null >dbg.out 2>dbg.err
      reason_in $lang "vuv-dbg --json refused, $at" "$(sed -n 's/.*"error":"\([^"]*\)".*/\1/p' dbg.out)"

      "$wine_run" "$image" --lang $lang missing.hex </dev/null >image.out 2>image.err
      expect_status "vuv-image missing, $at" 3 $? image.err
      reason_of_line $lang "vuv-image missing, $at" image.err 1

      "$wine_run" "$burn" missing.hex --lang $lang --device none </dev/null >burn.out 2>burn.err
      expect_status "vuv-burn missing, $at" 3 $? burn.err
      # (and its summary: nothing burned)
      reason_of_line $lang "vuv-burn missing, $at" burn.err 2
      "$wine_run" "$burn" missing.hex --json --lang $lang --device none </dev/null >burn.out 2>burn.err
      reason_in $lang "vuv-burn --json missing, $at" "$(sed -n 's/.*"error":"\([^"]*\)".*/\1/p' burn.out)"
    done
    # vuv-dap takes the system's language: the editor is told why the attach was refused.
    { dap_message '{"seq":1,"type":"request","command":"initialize","arguments":{"adapterID":"vuv"}}'
      dap_message '{"seq":2,"type":"request","command":"attach","arguments":{"port":1,"program":"loop.hex"}}'
      dap_message '{"seq":3,"type":"request","command":"disconnect","arguments":{}}'; } >dap.in
    "$wine_run" "$dap" <dap.in >dap.out 2>dap.err
    reason_in $locale "vuv-dap attach refused, $LANG" \
      "$(tr '}' '\n' <dap.out | sed -n 's/.*"command":"attach".*"message":"\([^"]*\)".*/\1/p; s/.*"message":"\([^"]*\)".*"command":"attach".*/\1/p' | head -n 1)"
  done
}

help_case() {
  en_locale
  for program in "$build/src/start/vuv.exe" "$burn" "$image" "$dbg" "$emu" "$dap"; do
    "$wine_run" "$program" --help </dev/null >help.out 2>&1
    # (a chip's socket is the emulator's own: "no chip in the socket")
    if grep -iE 'hidraw|SIGUSR|udev|socket' help.out | grep -qv 'chip in the socket'; then
      fail "$(basename "$program") --help: $(grep -iE 'hidraw|SIGUSR|udev|socket' help.out)"
    fi
  done
}

no_display_case() {
  en_locale
  # A prefix of its own: the build's has its server's display.
  export WINEPREFIX="$work/prefix"
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  WINEDLLOVERRIDES="winemenubuilder.exe=d" /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
  "$wine_run" "$build/src/start/vuv.exe" --no-hid --port 0 </dev/null >vuv.out 2>vuv.err
  expect_status "vuv.exe without a display" 6 $? vuv.out vuv.err
  grep -v '^wine' vuv.err >vuv.lines
  [ "$(wc -l <vuv.lines)" -eq 1 ] && grep -q '^vuv: cannot open the window: ' vuv.lines ||
    fail "vuv.exe without a display said: $(cat vuv.err)"
  wineserver -k >/dev/null 2>&1
}

vuv_com_case() {
  zh_locale
  # vuv.exe and vuv.com in a folder of their own, with a Chinese name and a space.
  folder="安装 目录"
  mkdir "$folder"
  cp "$build/src/start/vuv.exe" "$build/tools/vuv-com/vuv.com" "$folder/"
  "$wine_run" "$folder/vuv.com" --version </dev/null >com.out 2>com.err
  expect_status "vuv.com --version" 0 $? com.out com.err
  grep -q '^vuv V[0-9]' com.out || fail "vuv.com --version printed '$(cat com.out)'"
  at_console "'$wine_run' '$folder/vuv.com' --version"
  expect_status "vuv.com --version at the console" 0 $? console.txt
  expect_text "vuv.com --version at the console" "V$(sed -n 's/^vuv V//p' com.out)" console.txt
  # The arguments arrive as typed: quoted, with a space and Chinese in one.
  "$wine_run" "$folder/vuv.com" --lang "中 文" </dev/null >com.out 2>com.err
  expect_status "vuv.com --lang" 2 $? com.err
  expect_text "vuv.com --lang" '--lang takes zh or en, not "中 文"' com.err
  rm "$folder/vuv.exe"
  "$wine_run" "$folder/vuv.com" --version </dev/null >com.out 2>com.err
  expect_status "vuv.com without vuv.exe" 1 $? com.err
  expect_text "vuv.com without vuv.exe" "vuv: cannot start" com.err
}

# until_seen WHAT TEXT FILE [TENTHS]: waits until FILE holds TEXT (its escapes taken out).
until_seen() {
  tries=0
  until sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$3" 2>/dev/null | grep -qF -- "$2"; do
    tries=$((tries + 1))
    if [ $tries -gt "${4:-600}" ]; then
      fail "$1: '$2' did not show"
      cat "$3"
      return 1
    fi
    sleep 0.1
  done
}

# vuv.exe's Chinese log lines through vuv.com read as such at the console.
vuv_com_log_case() {
  if [ -z "${DISPLAY:-}" ]; then
    echo "no display for vuv.exe's window"
    exit 77
  fi
  zh_locale
  folder="安装 目录"
  mkdir "$folder"
  cp "$build/src/start/vuv.exe" "$build/tools/vuv-com/vuv.com" "$folder/"
  mkfifo keys
  script -qec "'$wine_run' '$folder/vuv.com' --no-hid --port 0 --lang zh --log-stdout; echo vuv.com ended" /dev/null \
    <keys >console.raw &
  children="$children $!"
  exec 3>keys
  until_seen "vuv.com --log-stdout" "请打开需要仿真的HEX文件" console.raw || return
  # Wine hands the terminal's interrupt to vuv.exe too, which ends.
  printf '\003' >&3
  until_seen "vuv.com after Ctrl+C" "vuv.com ended" console.raw 300
  exec 3>&-
}

# vuv-dbg writes a program from a Chinese path into vuv.exe's virtual emulator, in both locales.
dbg_write_case() {
  if [ -z "${DISPLAY:-}" ]; then
    echo "no display for vuv.exe's window"
    exit 77
  fi
  folder="烧录 目录"
  mkdir "$folder" bin
  # vuv keeps its settings beside the program: a copy of its own keeps them to this test.
  cp "$build/src/start/vuv.exe" bin/
  write_hex >"$folder/程序 一.hex"
  write_hex >emulated.hex
  : >scenario.ini
  for locale in zh en; do
    ${locale}_locale
    echo "== $LANG"
    "$wine_run" bin/vuv.exe --lang zh --log-stdout --no-hid --port 0 --virtual-emulator=scenario.ini emulated.hex \
      </dev/null >vuv.out 2>vuv.err &
    vuv=$!
    children="$children $vuv"
    until_seen "vuv.exe $locale" "芯片初始化成功！" vuv.out || return
    until_seen "vuv.exe $locale" "listening for debuggers on port" vuv.out || return
    port=$(sed -n 's/^vuv: listening for debuggers on port \([0-9]*\).*/\1/p' vuv.out)
    "$wine_run" "$dbg" --port "$port" --timeout 30 write prog "$folder/程序 一.hex" </dev/null >dbg.out 2>dbg.err
    expect_status "vuv-dbg write prog $locale" 0 $? dbg.out dbg.err vuv.out
    expect_text "vuv-dbg write prog $locale" "write prog $folder/程序 一.hex: ok" dbg.out
    kill "$vuv"
    wait "$vuv" 2>/dev/null
  done
}

case $case_name in
  terminal) terminal_case ;;
  paths) paths_case ;;
  errors) errors_case ;;
  help) help_case ;;
  no-display) no_display_case ;;
  vuv-com) vuv_com_case ;;
  vuv-com-log) vuv_com_log_case ;;
  dbg-write) dbg_write_case ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
[ $failures -eq 0 ] && echo "passed" || echo "$failures failed"
[ $failures -eq 0 ]
