'use strict';
// Crash reporting: the header and backtrace on a fatal signal or abort, the signal's own
// outcome afterwards, and faults that Node itself recovers left alone.
const test = require('node:test');
const assert = require('node:assert');
const { loader, runChild } = require('./child.js');

const HEADER = '\n\x1b[1;31mFatal crash \u2014 backtrace:\x1b[0m\n\n';
const RULE = `${'\u2501'.repeat(34)} BACKTRACE ${'\u2501'.repeat(35)}`;
// A signal sent to the process may be handled by any of its threads while the JavaScript thread
// runs on: the script must not end before the report and the signal have ended the process.
const KILL_SEGV = "process.kill(process.pid, 'SIGSEGV'); setInterval(() => {}, 1000);";

test('the crash header is 40 bytes', () => {
  assert.strictEqual(Buffer.byteLength(HEADER), 40);
});

test('a SIGSEGV prints the header first, then a backtrace, and the process dies by SIGSEGV',
  async () => {
    const r = await runChild(`${loader()} ${KILL_SEGV}`);
    assert.strictEqual(r.signal, 'SIGSEGV', JSON.stringify(r));
    assert.ok(r.stderr.startsWith(HEADER), JSON.stringify(r.stderr.slice(0, 80)));
    const rest = r.stderr.slice(HEADER.length);
    assert.ok(rest.startsWith(`${RULE}\n`), rest.slice(0, 200));
    // A signal sent to the process is taken by whichever thread the kernel picks; one waiting in
    // the C runtime has only frames the printer hides, summarised in a line.
    assert.match(rest, /^ +(\d+: \S|\u22ee \d+ frames? hidden \u22ee$)/m, rest.slice(0, 400));
    // Standard error is a pipe here: no colour in the backtrace.
    assert.ok(!rest.includes('\x1b['), 'colour codes after the header');
  });

test('TULV_BACKTRACE=full shows the frames the printer hides by default', async () => {
  const cases = [
    { env: {}, hides: true },
    { env: { TULV_BACKTRACE: 'full' }, hides: false },
    { env: { TULV_BACKTRACE: '1' }, hides: true },
  ];
  for (const c of cases) {
    // A fault on a thread of the module's own: its frames below the thread's start are the C
    // runtime's, hidden by default.
    const r = await runChild(`${loader('tulvfs_test.node')} tulvfs.crash('segv-on-thread');`,
      { env: c.env });
    assert.strictEqual(r.signal, 'SIGSEGV', r.stderr);
    const trace = r.stderr.slice(HEADER.length);
    assert.match(trace, /^ {3}0: .*write_through_null_on_thread/m, JSON.stringify(c.env));
    assert.strictEqual(/frames? hidden/.test(trace), c.hides, `${JSON.stringify(c.env)}\n${trace}`);
    if (!c.hides) assert.match(trace, /^ +\d+: .*(start_thread|clone)/m, trace);
  }
});

test('process.abort() prints the header and a backtrace and dies by SIGABRT', async () => {
  const r = await runChild(`${loader()} process.abort();`);
  assert.strictEqual(r.signal, 'SIGABRT', r.stderr);
  // Node writes its own stack traces before raising the signal.
  const at = r.stderr.indexOf(HEADER);
  assert.ok(at >= 0, r.stderr);
  assert.match(r.stderr.slice(at + HEADER.length), /node::Abort/);
});

test('the report shows the stack of the thread that faulted', async () => {
  const r = await runChild(`${loader('tulvfs_test.node')} tulvfs.crash('segv-on-thread');`);
  assert.strictEqual(r.signal, 'SIGSEGV', r.stderr);
  assert.ok(r.stderr.startsWith(HEADER), r.stderr.slice(0, 200));
  const frames = r.stderr.slice(HEADER.length).split('\n');
  assert.match(frames[1], /^ {3}0: .*write_through_null_on_thread/, frames.slice(0, 4).join('\n'));
  assert.match(frames[2], /^ {4}at .*test_hooks\.cc:\d+$/);
});

test('a stack overflow of the JavaScript thread is reported from the alternate stack', async () => {
  const r = await runChild(`${loader('tulvfs_test.node')} tulvfs.crash('overflow');`);
  assert.strictEqual(r.signal, 'SIGSEGV', r.stderr.slice(0, 300));
  assert.ok(r.stderr.startsWith(HEADER), r.stderr.slice(0, 200));
  assert.match(r.stderr.split('\n')[4], /^ {3}0: .*recurse/);
});

test('an exception that reaches std::terminate prints the panic report, then the crash report',
  async () => {
    const r = await runChild(`${loader('tulvfs_test.node')} tulvfs.crash('panic');`);
    assert.strictEqual(r.signal, 'SIGABRT', r.stderr);
    assert.ok(r.stderr.startsWith('The application panicked (crashed).\n'), r.stderr.slice(0, 200));
    assert.match(r.stderr, /Message: {2}the test hook panicked\n/);
    assert.match(r.stderr, /throw_through_noexcept/);
    assert.ok(r.stderr.indexOf(HEADER) > 0);
  });

test('NO_COLOR keeps the header coloured and the backtrace plain; FORCE_COLOR colours it',
  async () => {
    const cases = [
      { env: { NO_COLOR: '1', FORCE_COLOR: '1' }, coloured: false },
      { env: { FORCE_COLOR: '1' }, coloured: true },
      { env: {}, coloured: false },
    ];
    for (const c of cases) {
      const r = await runChild(`${loader()} ${KILL_SEGV}`, { env: c.env });
      assert.strictEqual(r.signal, 'SIGSEGV', JSON.stringify(r));
      assert.ok(r.stderr.startsWith(HEADER), JSON.stringify(c.env));
      assert.strictEqual(r.stderr.slice(HEADER.length).includes('\x1b['), c.coloured,
                         JSON.stringify(c.env));
    }
  });

test('a WebAssembly out-of-bounds load still throws, with nothing on standard error', async () => {
  // (module (memory 1) (func (export "load") (param i32) (result i32) local.get 0 i32.load))
  const wasm = [0, 97, 115, 109, 1, 0, 0, 0, 1, 6, 1, 96, 1, 127, 1, 127, 3, 2, 1, 0, 5, 3, 1, 0,
                1, 7, 8, 1, 4, 108, 111, 97, 100, 0, 0, 10, 9, 1, 7, 0, 32, 0, 40, 2, 0, 11];
  const r = await runChild(`${loader()}
    const w = new WebAssembly.Instance(new WebAssembly.Module(new Uint8Array(${JSON.stringify(wasm)})));
    const out = [];
    for (let i = 0; i < 3; i++) {
      try { w.exports.load(0x7ffffff0); out.push('no error'); }
      catch (e) { out.push(e instanceof WebAssembly.RuntimeError ? e.message : String(e)); }
    }
    console.log(JSON.stringify(out));`);
  assert.strictEqual(r.code, 0, r.stderr);
  assert.strictEqual(r.stderr, '');
  assert.deepStrictEqual(JSON.parse(r.stdout), Array(3).fill('memory access out of bounds'));
});
