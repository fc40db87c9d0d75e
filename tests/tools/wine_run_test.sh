#!/bin/sh
# The test launcher (BUILD_DIR/wine-run.sh) starts a program once more only for Wine's own
# faults: no start at all, or a whole passing result followed by the loader's fault at exit.
# Every other failure stands after one run. A stand-in for Wine plays each case.
#   wine_run_test.sh BUILD_DIR
set -u
build=$1
work=$(mktemp -d /tmp/vuv-wine-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/prefix"
touch "$work/prefix/.vuv-ready"
# No Wine server for this prefix: wineserver -p says one runs already.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/wineserver"
# The stand-in plays run N of a case from the file $work/run-N (its output, then "exit CODE").
cat >"$work/wine" <<'EOF'
#!/bin/sh
n=$(($(cat "$VUV_TEST_RUNS") + 1))
echo $n >"$VUV_TEST_RUNS"
. "$VUV_TEST_CASE.$n"
EOF
chmod +x "$work/bin/wineserver" "$work/wine"
sed "s|^wine=.*|wine=$work/wine|" "$build/wine-run.sh" >"$work/wine-run.sh"
export PATH="$work/bin:$PATH" WINEPREFIX="$work/prefix" VUV_TEST_RUNS="$work/runs" VUV_TEST_CASE="$work/case"
export VUV_WINE_RESTART_UNSTARTED="$work/notes"

passed='echo "[==========] 1 test from 1 test suite ran. (3 ms total)"; echo "[  PASSED  ] 1 test."'
failed='echo "[  FAILED  ] Suite.Case (2 ms)"; echo "[  PASSED  ] 0 tests."; echo "[  FAILED  ] 1 test, listed below:"'
fault="echo \"Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion \\\`i < nloaded' failed!\" >&2; exit 127"

failures=0
# check NAME 'FIRST RUN' 'SECOND RUN' EXIT RUNS NOTE: the launcher's exit status, how many
# times the program ran and the note's text (empty: none).
check() {
  printf '%s\n' "$2" >"$work/case.1"
  printf '%s\n' "$3" >"$work/case.2"
  echo 0 >"$work/runs"
  rm -f "$work/notes"
  sh "$work/wine-run.sh" test.exe --gtest_filter=Suite.Case >"$work/out" 2>&1
  status=$?
  runs=$(cat "$work/runs")
  note=$(cat "$work/notes" 2>/dev/null)
  if [ "$status" != "$4" ] || [ "$runs" != "$5" ] || { [ -z "$6" ] && [ -n "$note" ]; } ||
     { [ -n "$6" ] && ! printf '%s' "$note" | grep -qF -- "$6"; }; then
    echo "FAILED: $1: exit $status after $runs runs, note '$note' (expected exit $4 after $5, note '$6')"
    sed 's/^/  /' "$work/out"
    failures=$((failures + 1))
  fi
}

check "passed" "$passed; exit 0" "exit 9" 0 1 ""
check "passed, then the loader's fault" "$passed; $fault" "$passed; exit 0" 0 2 \
  "wine-run: test.exe --gtest_filter=Suite.Case passed and then died in Wine's loader"
check "the loader's fault twice" "$passed; $fault" "$passed; $fault" 127 2 "died in Wine's loader"
check "failed, then the loader's fault" "$failed; $fault" "$passed; exit 0" 127 1 ""
check "the loader's fault before a result" "echo '[ RUN      ] Suite.Case'; $fault" "$passed; exit 0" 127 1 ""
check "passed, then another fault" "$passed; echo 'wine: Unhandled page fault' >&2; exit 5" "$passed; exit 0" 5 1 ""
check "another assertion of the loader" \
  "$passed; echo \"Inconsistency detected by ld.so: dl-open.c: 9: _dl_open: Assertion \\\`x' failed!\" >&2; exit 127" \
  "$passed; exit 0" 127 1 ""
check "not started" "exit 1" "$passed; exit 0" 0 2 "Wine did not start test.exe"

[ $failures -eq 0 ] && echo "passed" || echo "$failures failed"
[ $failures -eq 0 ]
