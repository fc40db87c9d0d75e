// The VS Code extension's grammar (editors/vscode/syntaxes) read by the editors' own TextMate
// engine (vscode-textmate over vscode-oniguruma): the example programs tokenize, and their
// mnemonics, directives, labels, numbers in every radix gpasm takes and comments get their scopes.
//   node grammar_check.js GRAMMAR NODE_MODULES_DIR PROGRAM...
// Exit 77 (skipped) when node's modules are missing.
'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');

const [grammarPath, modules, ...programs] = process.argv.slice(2);
let vsctm, oniguruma;
try {
  vsctm = require(path.resolve(modules, 'node_modules', 'vscode-textmate'));
  oniguruma = require(path.resolve(modules, 'node_modules', 'vscode-oniguruma'));
} catch (e) {
  console.log(`skipped: the npm modules are not installed in ${modules} (scripts/test-dap.sh runs npm ci there)`);
  process.exit(77);
}

const INSTRUCTIONS = new Set(('addwf andwf clrf clrw comf decf decfsz incf incfsz iorwf movf movwf nop rlf rrf subwf swapf ' +
  'xorwf bcf bsf btfsc btfss addlw andlw call clrwdt goto iorlw movlw retfie retlw return sleep sublw xorlw').split(' '));

async function main() {
  const wasm = fs.readFileSync(path.resolve(modules, 'node_modules', 'vscode-oniguruma', 'release', 'onig.wasm'));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({ createOnigScanner: (p) => new oniguruma.OnigScanner(p), createOnigString: (s) => new oniguruma.OnigString(s) }),
    loadGrammar: async () => vsctm.parseRawGrammar(fs.readFileSync(grammarPath, 'utf8'), grammarPath),
  });
  const grammar = await registry.loadGrammar('source.asm.pic');
  assert.ok(grammar, 'the grammar does not load');

  // Each token of a text: [its text, its innermost scope].
  const tokens = (text) => {
    let state = vsctm.INITIAL;
    const out = [];
    for (const line of text.split('\n')) {
      const r = grammar.tokenizeLine(line, state);
      for (const t of r.tokens) out.push([line.slice(t.startIndex, t.endIndex), t.scopes[t.scopes.length - 1]]);
      state = r.ruleStack;
    }
    return out;
  };
  const scopeOf = (line, word) => {
    const found = tokens(line).find(([text]) => text.trim() === word);
    return found ? found[1] : `no token "${word}"`;
  };

  // Every mnemonic of the example programs reads as one, every comment as a comment.
  for (const file of programs) {
    for (const [text, scope] of tokens(fs.readFileSync(file, 'utf8'))) {
      const word = text.trim().toLowerCase();
      if (INSTRUCTIONS.has(word)) assert.match(scope, /^keyword\.mnemonic/, `${path.basename(file)}: "${text}" is ${scope}`);
      if (word.startsWith(';')) assert.match(scope, /^comment/, `${path.basename(file)}: "${text}" is ${scope}`);
    }
  }

  const cases = [
    ['add_one:', 'add_one', 'entity.name.function.label.pic'],
    ['LIMIT   equ 0x05', 'LIMIT', 'entity.name.function.label.pic'],
    ['LIMIT   equ 0x05', 'equ', 'keyword.directive.pic'],
    ['LIMIT   equ 0x05', '0x05', 'constant.numeric.hex.pic'],
    ['        CALL    add_one', 'CALL', 'keyword.mnemonic.pic'],
    ['        call    add_one ; again', '; again', 'comment.line.semicolon.pic'],
    ['        end', 'end', 'keyword.directive.pic'],
    ['        processor 16f877a', 'processor', 'keyword.directive.pic'],
    ['        __config 0x3F39', '__config', 'keyword.directive.pic'],
    ['        banksel TRISB', 'banksel', 'keyword.mnemonic.pseudo.pic'],
    ['#include <p16f877a.inc>', '#include', 'keyword.control.directive.pic'],
    ['        movlw   1Fh', '1Fh', 'constant.numeric.hex.pic'],
    ["        movlw   H'1F'", "H'1F'", 'constant.numeric.hex.pic'],
    ["        movlw   B'0101'", "B'0101'", 'constant.numeric.binary.pic'],
    ['        movlw   0101b', '0101b', 'constant.numeric.binary.pic'],
    ["        movlw   O'17'", "O'17'", 'constant.numeric.octal.pic'],
    ['        movlw   17o', '17o', 'constant.numeric.octal.pic'],
    ["        movlw   D'10'", "D'10'", 'constant.numeric.decimal.pic'],
    ['        movlw   .10', '.10', 'constant.numeric.decimal.pic'],
    ['        movlw   10', '10', 'constant.numeric.decimal.pic'],
    ["        movlw   A'c'", "A'c'", 'constant.character.pic'],
    ["        movlw   'c'", "'c'", 'constant.character.pic'],
  ];
  for (const [line, word, scope] of cases) assert.strictEqual(scopeOf(line, word), scope, `${line}: ${word}`);
  console.log('grammar: passed');
}

main().catch((e) => {
  console.log(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
