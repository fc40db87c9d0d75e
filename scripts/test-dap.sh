#!/usr/bin/env bash
# The editors' end, after scripts/test.sh has built the ci tree: the npm modules of the DAP
# end-to-end test and the grammar check go into the build tree (npm ci from tests/dap's
# package-lock.json), those tests run through ctest, and the VS Code extension (editors/vscode)
# is packaged with its grammar by @vscode/vsce (from editors/vsce's lock file, also into the
# build tree) as <build>/vuv-debug.vsix.
#   scripts/test-dap.sh [build dir, default build/ci]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build/ci}" && pwd)"

echo "== DAP end to end"
npm ci --no-audit --no-fund --prefix "$build/tests/dap/npm"
cmake --build "$build" --target vuv vuv-dap
# dap_ also takes Emacs's dap-mode end to end (emacs-nox, elpa-dap-mode from scripts/setup.sh).
ctest --test-dir "$build" -R '^dap_' --output-on-failure

echo "== VS Code extension"
# The packager (@vscode/vsce 3) needs Node.js 20 or later; Debian 12's own is 18.
if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "test-dap: not packaging the VS Code extension: @vscode/vsce needs Node.js 20 or later, this is $(node --version)"
  exit 0
fi
mkdir -p "$build/vsce"
cp editors/vsce/package.json editors/vsce/package-lock.json "$build/vsce/"
npm ci --no-audit --no-fund --prefix "$build/vsce"
packaged="$(cd editors/vscode && "$build/vsce/node_modules/.bin/vsce" package --allow-missing-repository --skip-license \
  --out "$build/vuv-debug.vsix")"
echo "$packaged"
# The grammar the dap_grammar test read goes into the package.
grep -q 'pic-asm.tmLanguage.json' <<<"$packaged" || { echo "test-dap: the .vsix holds no grammar"; exit 1; }
