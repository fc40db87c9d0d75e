#!/usr/bin/env bash
# Installs what is missing, builds VUV with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# No layer below the window names its controls.
bash scripts/check-layers.sh
source scripts/compiler-cache.sh
cmake --preset ci "${cache_flags[@]}" >/dev/null
cmake --build --preset ci
ctest --preset ci -j2
# The tool commands the documents show, run and compared with what they show.
bash scripts/check-docs.sh build/ci
