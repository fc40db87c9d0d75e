#!/usr/bin/env bash
# Runs every tool command the documents show and compares its output with what they show, so
# that the documents cannot drift from the tools.
#
#   scripts/check-docs.sh [BUILD_DIR]     (default build/ci; the tools must be built)
#
# A document marks such an example as a fenced block with the info string `console`: a line
# "$ COMMAND" is run by bash, and the lines up to the next "$ " line are its output (stdout and
# stderr together) exactly, where "..." inside a line stands for any text (a time, a folder).
# A command that ends in " &" is started in the background (a vuv-emu) and its shown lines are
# awaited; it is stopped at the end of the block. A line "<!-- check-docs: vuv-emu NAME... -->"
# right before a block starts a vuv-emu of each name (a blank chip) for it, unseen by a reader
# of the rendered page. Each block runs in a folder of its own with a
# fresh runtime folder (so a vuv-emu there has a blank chip) holding:
#   program.hex  a short program whose configuration words select 4K position 0
#   broken.hex   the same with its second record cut short
# and under LANG=en_US.UTF-8, with the build's tools first on PATH.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/ci}" && pwd) || exit 2
documents=(README.md docs/cli.md docs/user-guide.md)

for tool in vuv-burn vuv-image vuv-dbg; do
  [ -x "$build/tools/$tool/$tool" ] || { echo "check-docs: $build/tools/$tool/$tool is not built" >&2; exit 2; }
done
export PATH="$build/tools/vuv-burn:$build/tools/vuv-image:$build/tools/vuv-dbg:$build/emulator/vuv-emu:$build/src/app:$PATH"
unset LC_ALL LC_MESSAGES LANGUAGE
# Only the tools' language: this shell keeps its own locale (the machine may have no en_US).
in_english=(env LANG=en_US.UTF-8)

# Intel HEX: eight words at 0 and the configuration words 0x3FFF 0x3BFF 0x3FFF at 0x2000;
# broken.hex has its second record cut short.
program_hex=$':1000000003000A00110018001F0026002D00340014\r\n:06400000FF3FFF3BFF3F04\r\n:00000001FF\r\n'
broken_hex=$':1000000003000A00110018001F0026002D00340014\r\n:06400000FF3F\r\n:00000001FF\r\n'

work=$(mktemp -d /tmp/vuv-check-docs-XXXXXX)
background=()
stop_background() {
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  background=()
}
trap 'stop_background; rm -rf "$work"' EXIT

# A shown line as a bash pattern: everything literal but "...".
pattern_of() {
  local line=$1 out="" part
  while [[ $line == *...* ]]; do
    part=${line%%...*}
    out+=$(printf '%q' "$part")'*'
    line=${line#*...}
  done
  [ -n "$line" ] && out+=$(printf '%q' "$line")
  printf '%s' "$out"
}

failures=0
checked=0
# check DOC LINE COMMAND EXPECTED ACTUAL
check() {
  local doc=$1 at=$2 command=$3 expected=$4 actual=$5
  checked=$((checked + 1))
  local -a want got
  mapfile -t want <<<"$expected"
  mapfile -t got <<<"$actual"
  [ -z "$expected" ] && want=()
  [ -z "$actual" ] && got=()
  local ok=1 i
  if [ ${#want[@]} -ne ${#got[@]} ]; then
    ok=0
  else
    for i in "${!want[@]}"; do
      # shellcheck disable=SC2053  # the pattern is meant to match
      eval "[[ \${got[$i]} == $(pattern_of "${want[$i]}") ]]" || { ok=0; break; }
    done
  fi
  ((ok)) && return
  failures=$((failures + 1))
  printf 'check-docs: %s:%s: $ %s\n--- shown\n%s\n--- printed\n%s\n---\n' "$doc" "$at" "$command" "$expected" "$actual"
}

# Runs one block's commands (file of "LINE<TAB>COMMAND" and following output lines).
run_block() {
  local doc=$1 block=$2
  local dir
  dir=$(mktemp -d "$work/block-XXXXXX")
  mkdir -m 700 "$dir/run"
  printf '%s' "$program_hex" >"$dir/program.hex"
  printf '%s' "$broken_hex" >"$dir/broken.hex"
  local command="" at="" expected="" line name
  flush() {
    [ -z "$command" ] && return
    local actual
    if [[ $command == *" &" ]]; then
      (cd "$dir" && exec "${in_english[@]}" XDG_RUNTIME_DIR="$dir/run" bash -c "exec ${command% &}" >"$dir/bg.out" 2>&1 </dev/null) &
      background+=($!)
      local lines=0 want_lines
      want_lines=$(printf '%s' "$expected" | grep -c '')
      for _ in $(seq 100); do
        lines=$(grep -c '' "$dir/bg.out" 2>/dev/null)
        [ "${lines:-0}" -ge "$want_lines" ] && break
        sleep 0.1
      done
      actual=$(cat "$dir/bg.out")
    else
      actual=$(cd "$dir" && "${in_english[@]}" XDG_RUNTIME_DIR="$dir/run" timeout 60 bash -c "$command" 2>&1 </dev/null)
    fi
    check "$doc" "$at" "$command" "$expected" "$actual"
    command="" expected=""
  }
  while IFS= read -r line; do
    if [[ $line == '@vuv-emu '* ]]; then
      for name in ${line#@vuv-emu }; do
        (cd "$dir" && exec env XDG_RUNTIME_DIR="$dir/run" vuv-emu --name "$name" >"$dir/$name.out" 2>&1 </dev/null) &
        background+=($!)
        for _ in $(seq 100); do
          grep -q " on " "$dir/$name.out" 2>/dev/null && break
          sleep 0.1
        done
      done
    elif [[ $line == '$ '* ]]; then
      flush
      command=${line#\$ }
      at=${command%%$'\t'*}
      command=${command#*$'\t'}
    else
      expected+="${expected:+$'\n'}$line"
    fi
  done <"$block"
  flush
  stop_background
}

blocks=0
for doc in "${documents[@]}"; do
  # Each console block to a file: its commands as "$ LINE<TAB>COMMAND", its output as it is.
  awk -v out="$work/$(basename "$doc")" '
    /^<!-- check-docs: vuv-emu .* -->$/ { emulators = substr($0, 25, length($0) - 28); next }
    /^```console[ \t]*$/ {
      n++; inside = 1
      if (emulators != "") print "@vuv-emu " emulators > (out "." n)
      emulators = ""
      next
    }
    inside && /^```/ { inside = 0; next }
    inside && /^\$ / { print "$ " NR "\t" substr($0, 3) > (out "." n); next }
    inside { print > (out "." n) }
  ' "$root/$doc"
  for block in "$work/$(basename "$doc")".*; do
    [ -e "$block" ] || continue
    blocks=$((blocks + 1))
    run_block "$doc" "$block"
  done
done

echo "check-docs: $checked commands in $blocks blocks, $failures differ"
[ "$blocks" -gt 0 ] && [ "$failures" -eq 0 ]
