// vuv-dap driven by the editors' own DAP client (@vscode/debugadapter-testsupport) against a
// headless vuv with the virtual emulator and a gpasm program with a loop and a CALL.
//   node end_to_end.js VUV VUV_DAP NODE_MODULES_DIR
// Exit 77 (skipped) when node's modules or gpasm are missing.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const SKIP = 77;
const [vuvPath, dapPath, modules] = process.argv.slice(2).map((p) => path.resolve(p));
let DebugClient;
try {
  ({ DebugClient } = require(path.resolve(modules, 'node_modules', '@vscode', 'debugadapter-testsupport')));
} catch (e) {
  console.log(`skipped: the npm modules are not installed in ${modules} (scripts/test-dap.sh runs npm ci there)`);
  process.exit(SKIP);
}
if (cp.spawnSync('gpasm', ['-v']).status !== 0) {
  console.log('skipped: gpasm (gputils) is not installed');
  process.exit(SKIP);
}

// The programs are tests/dap/programs; the lines the test stops at:
const LINE_CALL = 9, LINE_BLANK = 10, LINE_DECFSZ = 11, LINE_MOVF = 16;  // in loop.asm
const LINE_BUMP = 8;  // the macro's incf in defs.inc

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vuv-dap-e2e-'));
const file = (name) => path.join(work, name);
for (const name of ['loop.asm', 'defs.inc', 'other.asm']) fs.copyFileSync(path.join(__dirname, 'programs', name), file(name));
for (const name of ['loop.asm', 'other.asm']) {
  const r = cp.spawnSync('gpasm', ['-p', '16f877a', name], { cwd: work });
  assert.strictEqual(r.status, 0, `gpasm ${name}: ${r.stdout}${r.stderr}`);
}

const port = 20000 + Math.floor(Math.random() * 20000);
let vuv = null;
let vuvLog = '';

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function startVuv() {
  for (const d of ['home', 'run', 'config']) fs.mkdirSync(file(d), { recursive: true, mode: 0o700 });
  vuv = cp.spawn(vuvPath, ['--lang', 'zh', '--virtual-emulator', '--no-hid', '--port', String(port), '--log-stdout', file('loop.hex')], {
    env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', HOME: file('home'), XDG_RUNTIME_DIR: file('run'), XDG_CONFIG_HOME: file('config') },
  });
  vuv.stdout.on('data', (d) => { vuvLog += d.toString(); });
  vuv.stderr.on('data', (d) => { vuvLog += d.toString(); });
  for (let i = 0; i < 150 && !vuvLog.includes('USB设备已打开'); i++) await sleep(100);
  assert.ok(vuvLog.includes('USB设备已打开'), `vuv did not open the virtual emulator:\n${vuvLog}`);
}

function client() {
  const dc = new DebugClient(dapPath, '--stdio', 'vuv');
  dc.defaultTimeout = 30000;
  return dc;
}

async function variablesOf(dc, scopeName) {
  const st = await dc.stackTraceRequest({ threadId: 1 });
  const scopes = await dc.scopesRequest({ frameId: st.body.stackFrames[0].id });
  const scope = scopes.body.scopes.find((s) => s.name === scopeName);
  assert.ok(scope, `no scope ${scopeName}`);
  const vars = await dc.variablesRequest({ variablesReference: scope.variablesReference });
  return Object.fromEntries(vars.body.variables.map((v) => [v.name, v]));
}

const byteOf = (v) => parseInt(v.value, 16);

async function topFrame(dc) {
  return (await dc.stackTraceRequest({ threadId: 1 })).body.stackFrames[0];
}

async function stoppedAt(dc, action, reason, line, source) {
  const [, event] = await Promise.all([action(), dc.waitForEvent('stopped')]);
  const frame = await topFrame(dc);
  assert.strictEqual(event.body.reason, reason, `stopped at ${frame.instructionPointerReference} for ${event.body.reason}`);
  assert.strictEqual(frame.line, line, `stopped at ${frame.source && frame.source.path}:${frame.line}, not line ${line}`);
  if (source) assert.strictEqual(path.basename(frame.source.path), source);
  return frame;
}

async function launchSession() {
  const dc = client();
  await dc.start();
  const init = await dc.initializeRequest();
  for (const cap of ['supportsConfigurationDoneRequest', 'supportsSetVariable', 'supportsReadMemoryRequest', 'supportsDisassembleRequest'])
    assert.strictEqual(init.body[cap], true, cap);

  // Bad input gets an error response, never a crash.
  await assert.rejects(dc.send('noSuchRequest', {}), /unknown request 'noSuchRequest'/);
  fs.writeFileSync(file('short.cod'), fs.readFileSync(file('loop.cod')).subarray(0, 700));
  await assert.rejects(dc.launchRequest({ cod: file('short.cod'), port }), /cannot use the .cod file/);

  // A breakpoint on the blank line moves to the next line with code, after a burn.
  const stopped = dc.waitForEvent('stopped');
  await Promise.all([
    dc.waitForEvent('initialized').then(async () => {
      const bp = await dc.setBreakpointsRequest({ source: { path: file('loop.asm') }, breakpoints: [{ line: LINE_CALL }, { line: 40 }] });
      assert.strictEqual(bp.body.breakpoints[0].verified, true);
      assert.strictEqual(bp.body.breakpoints[0].line, LINE_CALL);
      assert.strictEqual(bp.body.breakpoints[1].verified, false);
      const other = await dc.setBreakpointsRequest({ source: { path: file('nowhere.asm') }, breakpoints: [{ line: 3 }] });
      assert.strictEqual(other.body.breakpoints[0].verified, false);
      assert.match(other.body.breakpoints[0].message, /names no source nowhere.asm/);
      const moved = await dc.setBreakpointsRequest({ source: { path: file('loop.asm') }, breakpoints: [{ line: LINE_BLANK }] });
      assert.strictEqual(moved.body.breakpoints[0].line, LINE_DECFSZ);
      await dc.setBreakpointsRequest({ source: { path: file('loop.asm') }, breakpoints: [{ line: LINE_CALL }] });
      return dc.configurationDoneRequest();
    }),
    dc.launchRequest({ program: file('loop.hex'), burn: true, port }),
  ]);
  assert.strictEqual((await stopped).body.reason, 'breakpoint');
  let frame = await topFrame(dc);
  assert.strictEqual(frame.line, LINE_CALL);
  assert.strictEqual(path.basename(frame.source.path), 'loop.asm');

  // W and a named register: movlw LIMIT; movwf counter has run.
  const core = await variablesOf(dc, 'Registers');
  assert.strictEqual(byteOf(core.W), 5);
  const program = await variablesOf(dc, 'Program');
  assert.strictEqual(byteOf(program.counter), 5);
  assert.strictEqual(byteOf(program.total), 0);

  // next over the CALL: the call has run (total 1) and the blank line is passed.
  frame = await stoppedAt(dc, () => dc.nextRequest({ threadId: 1 }), 'step', LINE_DECFSZ);
  assert.strictEqual(byteOf((await variablesOf(dc, 'Program')).total), 1);
  // continue to the breakpoint again, then into the call: the macro's line in the include file.
  await stoppedAt(dc, () => dc.continueRequest({ threadId: 1 }), 'breakpoint', LINE_CALL, 'loop.asm');
  await stoppedAt(dc, () => dc.stepInRequest({ threadId: 1 }), 'step', LINE_BUMP, 'defs.inc');
  const frames = (await dc.stackTraceRequest({ threadId: 1 })).body.stackFrames;
  assert.strictEqual(frames.length, 2);
  assert.strictEqual(frames[0].name, 'add_one');
  assert.strictEqual(frames[1].line, LINE_DECFSZ);
  await stoppedAt(dc, () => dc.nextRequest({ threadId: 1 }), 'step', LINE_MOVF, 'loop.asm');
  await stoppedAt(dc, () => dc.stepOutRequest({ threadId: 1 }), 'step', LINE_DECFSZ, 'loop.asm');
  assert.strictEqual(byteOf((await variablesOf(dc, 'Registers')).W), 2);

  // setVariable, then readMemory sees it; evaluate by symbol.
  const programRef = (await dc.scopesRequest({ frameId: 1 })).body.scopes.find((s) => s.name === 'Program').variablesReference;
  await dc.send('setVariable', { variablesReference: programRef, name: 'counter', value: '1' });
  const memory = await dc.send('readMemory', { memoryReference: '0x70', count: 2 });
  assert.deepStrictEqual([...Buffer.from(memory.body.data, 'base64')], [1, 2]);
  const evaluated = await dc.evaluateRequest({ expression: 'counter', context: 'hover' });
  assert.match(evaluated.body.result, /^0x01/);
  await assert.rejects(dc.send('setVariable', { variablesReference: programRef, name: 'counter', value: '300' }), /not a byte/);

  // The instructions around PC, with symbols.
  const pc = (await topFrame(dc)).instructionPointerReference;
  const dis = await dc.send('disassemble', { memoryReference: pc, instructionOffset: -2, instructionCount: 5 });
  const texts = dis.body.instructions.map((i) => i.instruction);
  assert.deepStrictEqual(texts.slice(1, 4), ['call add_one', 'decfsz counter, f', 'goto loop']);

  // counter 1: decfsz ends the loop, start runs again and the breakpoint stops it.
  await stoppedAt(dc, () => dc.continueRequest({ threadId: 1 }), 'breakpoint', LINE_CALL);
  assert.strictEqual(byteOf((await variablesOf(dc, 'Program')).counter), 5);

  // Without breakpoints the loop runs on until paused.
  await dc.setBreakpointsRequest({ source: { path: file('loop.asm') }, breakpoints: [] });
  await dc.continueRequest({ threadId: 1 });
  await sleep(300);
  const [, paused] = await Promise.all([dc.pauseRequest({ threadId: 1 }), dc.waitForEvent('stopped')]);
  assert.strictEqual(paused.body.reason, 'pause');
  await dc.disconnectRequest({});
  dc.stopAdapter();
}

// Starts a session (launch or attach) with a breakpoint on the CALL; it stops there.
async function stopAtCall(dc, command, args) {
  const stopped = dc.waitForEvent('stopped');
  await Promise.all([
    dc.waitForEvent('initialized').then(async () => {
      await dc.setBreakpointsRequest({ source: { path: file('loop.asm') }, breakpoints: [{ line: LINE_CALL }] });
      return dc.configurationDoneRequest();
    }),
    dc.send(command, args),
  ]);
  assert.strictEqual((await stopped).body.reason, 'breakpoint');
  assert.strictEqual((await topFrame(dc)).line, LINE_CALL);
}

async function attachSession() {
  const dc = client();
  await dc.start();
  await dc.initializeRequest();
  await stopAtCall(dc, 'attach', { cod: file('loop.cod'), port });
  await dc.disconnectRequest({});
  dc.stopAdapter();
}

// Another program without "burn": true is not written; with it, VUV refuses a file that is not
// its emulation file and the launch fails with the reason.
async function otherProgram() {
  const burns = () => vuvLog.split('烧录完成').length;
  const burnsBefore = burns();
  const dc = client();
  await dc.start();
  await dc.initializeRequest();
  const said = dc.waitForEvent('output');
  await Promise.all([dc.waitForEvent('initialized'), dc.launchRequest({ program: file('other.hex'), port, stopOnEntry: true })]);
  assert.match((await said).body.output, /nothing is written/);
  const [, entry] = await Promise.all([dc.configurationDoneRequest(), dc.waitForEvent('stopped')]);
  assert.strictEqual(entry.body.reason, 'entry');
  await dc.disconnectRequest({});
  dc.stopAdapter();

  const refused = client();
  await refused.start();
  await refused.initializeRequest();
  await assert.rejects(refused.launchRequest({ program: file('other.hex'), burn: true, port }), /VUV did not burn/);
  refused.stopAdapter();
  assert.strictEqual(burns(), burnsBefore, `a burn after the launches that must not burn:\n${vuvLog}`);
}

// vuv-dap starts a vuv of its own for the session ("vuv", "vuvArgs") and ends it with it.
async function startedVuv() {
  const ownPort = port + 1;
  fs.mkdirSync(file('run2'), { recursive: true, mode: 0o700 });
  const dc = new DebugClient(dapPath, '--stdio', 'vuv', {
    env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', HOME: file('home'), XDG_RUNTIME_DIR: file('run2'), XDG_CONFIG_HOME: file('config') },
  });
  dc.defaultTimeout = 30000;
  await dc.start();
  await dc.initializeRequest();
  await stopAtCall(dc, 'launch', { program: file('loop.hex'), burn: true, port: ownPort, vuv: vuvPath, vuvArgs: ['--virtual-emulator', '--no-hid'] });
  await dc.disconnectRequest({});
  dc.stopAdapter();
  // The started vuv has ended: its port refuses.
  const refused = await new Promise((resolve) => {
    const socket = require('net').connect(ownPort, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(false); });
    socket.on('error', () => resolve(true));
  });
  assert.ok(refused, 'the vuv vuv-dap started still listens after the session');
}

(async () => {
  let status = 0;
  try {
    await startVuv();
    await launchSession();
    await attachSession();
    await otherProgram();
    await startedVuv();
    console.log('vuv-dap end to end: passed');
  } catch (e) {
    console.log(`FAILED: ${e.stack || e}\n--- vuv's log:\n${vuvLog}`);
    status = 1;
  }
  if (vuv) vuv.kill();
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(status);
})();
