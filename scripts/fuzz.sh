#!/usr/bin/env bash
# Builds every fuzz target (the fuzz preset: clang, libFuzzer, address and undefined-behaviour
# sanitizers) and runs each for a short while from its seeds in fuzz/<name>/corpus, so that the
# targets keep building and the parsers meet fresh inputs on every CI run.
#   scripts/fuzz.sh [seconds per target, default 10]
# New inputs and any crash go to a scratch folder; the seeds in the repository stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"

targets=()
for dir in fuzz/*/; do
  name="$(basename "$dir")"
  [ -f "$dir/CMakeLists.txt" ] && targets+=("fuzz_$name")
done

source scripts/compiler-cache.sh
cmake --preset fuzz "${cache_flags[@]}" >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=build/fuzz/failures
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  mkdir -p "$scratch/$name/corpus"
  options=(-max_total_time="$seconds" -artifact_prefix="$scratch/$name/" -print_final_stats=1)
  for dict in fuzz/"$name"/*.dict; do
    if [ -f "$dict" ]; then options+=(-dict="$dict"); fi
  done
  echo "== $target ($seconds s)"
  log="$scratch/$name/log"
  if ! "build/fuzz/fuzz/$name/$target" "${options[@]}" "$scratch/$name/corpus" "fuzz/$name/corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    mkdir -p "$failures"
    find "$scratch/$name" -maxdepth 1 -type f -name '*-*' -exec cp {} "$failures/" \;
    echo "$target failed; its input is kept in $failures"
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$log"
done
