'use strict';
// Log forwarding to each instance's callback: the level filter, the record's form, the
// separation of instances and a throwing callback. Events are raised inside an instance's span
// through the test addon's hook, as method bodies raise them.
const test = require('node:test');
const assert = require('node:assert');
const { loader, runChild } = require('./child.js');

// Runs `body` in a child with `tulvfs` (the test addon) and helpers loaded; `body` ends by
// calling `report(value)`, whose JSON is what the test gets back.
async function inChild(body, options) {
  const r = await runChild(`${loader('tulvfs_test.node')}
    const { TulvFileSystem, emit } = tulvfs;
    const config = (logLevel) => ({ org: 'acme', apiKey: 'k', repos: [],
                                    ...(logLevel === undefined ? {} : { telemetry: { logLevel } }) });
    // Records are delivered on later turns of the event loop: wait until \`done()\` holds (at
    // most ten seconds), then a little longer for records that should not come.
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const settle = async (done = () => true) => {
      for (let i = 0; i < 500 && !done(); i++) await sleep(20);
      await sleep(50);
    };
    const report = (value) => console.log(JSON.stringify(value));
    (async () => { ${body} })().catch((e) => { console.error(e); process.exit(1); });`, options);
  assert.strictEqual(r.code, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('each instance receives the events at or above its level, TRACE never', async () => {
  const got = await inChild(`
    const levels = [undefined, 'debug', 'info', 'warn', 'error', 'DEBUG', 'INFO', 'trace', 'verbose'];
    const seen = levels.map(() => []);
    const instances = levels.map((l, i) =>
      new TulvFileSystem(config(l), (r) => seen[i].push(r.level)));
    for (const fs of instances) {
      for (const level of ['TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR']) emit(fs, level, 'm', [], false);
    }
    await settle(() => seen.flat().length >= 23);
    report(seen);`);
  const warnUp = ['WARN', 'ERROR'];
  assert.deepStrictEqual(got, [
    warnUp, ['DEBUG', 'INFO', 'WARN', 'ERROR'], ['INFO', 'WARN', 'ERROR'], warnUp, ['ERROR'],
    warnUp, warnUp, warnUp, warnUp,
  ]);
});

test('a record has five properties and typed fields in their order', async () => {
  const got = await inChild(`
    const records = [];
    const fs = new TulvFileSystem(config('debug'), (r) => records.push(r));
    const before = Date.now();
    emit(fs, 'INFO', 'opened', [['ino', 'u64', '42'], ['dirty', 'bool', true], ['name', 'str', 'a.txt'],
                                ['delta', 'i64', -3]], false);
    emit(fs, 'WARN', '', [['size', 'u64', '9223372036854775808'], ['max', 'u64', '9223372036854775807']], false);
    emit(fs, 'ERROR', 'replaced', [['message', 'str', 'from the field'], ['error', 'debug', 'Stale(7)']], false);
    emit(fs, 'ERROR', 'm', [['x', 'u64', '1'], ['y', 'str', 'a'], ['x', 'str', 'again']], false);
    emit(fs, 'ERROR', '', [['message', 'debug', 'NotFound("/a")'], ['flag', 'bool', false]], false);
    await settle(() => records.length >= 5);
    report(records.map((r) => ({ keys: Object.keys(r), fieldKeys: Object.keys(r.fields), r,
                                 recent: r.timestamp >= before - 1 && r.timestamp <= Date.now() + 1 })));`);
  for (const g of got) {
    assert.deepStrictEqual(g.keys, ['level', 'target', 'message', 'timestamp', 'fields']);
    assert.strictEqual(g.r.target, 'tulvfs_napi::test');
    assert.ok(g.recent, `timestamp ${g.r.timestamp}`);
  }
  assert.deepStrictEqual(got.map((g) => [g.r.level, g.r.message, g.fieldKeys, g.r.fields]), [
    ['INFO', 'opened', ['ino', 'dirty', 'name', 'delta'], { ino: 42, dirty: true, name: 'a.txt', delta: -3 }],
    ['WARN', '', ['size', 'max'], { size: '9223372036854775808', max: 9223372036854775807 }],
    ['ERROR', 'from the field', ['error'], { error: 'Stale(7)' }],
    ['ERROR', 'm', ['x', 'y'], { x: 'again', y: 'a' }],
    ['ERROR', 'NotFound("/a")', ['flag'], { flag: false }],
  ]);
});

test('records are built without running the setters a page put on Object.prototype', async () => {
  const got = await inChild(`
    const ran = [];
    for (const name of ['level', 'message', 'fields', 'color']) {
      Object.defineProperty(Object.prototype, name, { configurable: true, get() { return undefined; },
        set() { ran.push(name); throw new Error('setter ' + name); } });
    }
    const records = [];
    const fs = new TulvFileSystem(config('debug'), (r) => records.push(r));
    emit(fs, 'INFO', 'one', [['color', 'str', 'red']], false);
    emit(fs, 'INFO', 'two', [], true);
    await settle(() => records.length >= 2);
    const own = (o, k) => (Object.getOwnPropertyDescriptor(o, k) || {}).value;
    report({ ran, records: records.map((r) => [own(r, 'level'), own(r, 'message'),
                                               own(own(r, 'fields'), 'color') ?? null]) });`);
  assert.deepStrictEqual(got, { ran: [], records: [['INFO', 'one', 'red'], ['INFO', 'two', null]] });
});

test('two instances never receive each other\'s events, from any thread', async () => {
  const got = await inChild(`
    const a = [];
    const b = [];
    const fa = new TulvFileSystem(config('debug'), (r) => a.push(r.fields.n));
    const fb = new TulvFileSystem(config('debug'), (r) => b.push(r.fields.n));
    const silent = new TulvFileSystem(config('debug'));
    for (let i = 0; i < 20; i++) {
      emit(fa, 'INFO', 'a', [['n', 'u64', String(i)]], i % 2 === 0);
      emit(fb, 'INFO', 'b', [['n', 'u64', String(100 + i)]], i % 2 === 1);
      emit(silent, 'ERROR', 'none', [['n', 'u64', '999']], false);
      emit(null, 'ERROR', 'outside', [['n', 'u64', '998']], false);
    }
    await settle(() => a.length >= 20 && b.length >= 20);
    report({ a, b });`);
  assert.deepStrictEqual(got.a, Array.from({ length: 20 }, (_, i) => i));
  assert.deepStrictEqual(got.b, Array.from({ length: 20 }, (_, i) => 100 + i));
});

test('a throwing callback raises an uncaught exception and later records still arrive', async () => {
  const got = await inChild(`
    const uncaught = [];
    process.on('uncaughtException', (e) => uncaught.push(e.message));
    const seen = [];
    const fs = new TulvFileSystem(config('info'), (r) => {
      seen.push(r.message);
      if (r.message === 'first') throw new Error('callback failed');
    });
    emit(fs, 'INFO', 'first', [], false);
    await settle(() => seen.length >= 1);
    emit(fs, 'INFO', 'second', [], true);
    await settle(() => seen.length >= 2);
    report({ uncaught, seen });`);
  assert.deepStrictEqual(got, { uncaught: ['callback failed'], seen: ['first', 'second'] });
});

test('a callback that throws with no handler ends the process as an uncaught exception', async () => {
  const r = await runChild(`${loader('tulvfs_test.node')}
    const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [] }, () => {
      throw new Error('callback failed');
    });
    tulvfs.emit(fs, 'ERROR', 'boom', [], false);
    setTimeout(() => console.log('not reached'), 200);`);
  assert.strictEqual(r.code, 1);
  assert.match(r.stderr, /Error: callback failed/);
  assert.strictEqual(r.stdout, '');
});

test('after an instance is finalised, events raised in its span reach no callback', async () => {
  const got = await inChild(`
    const seen = [];
    const kept = new TulvFileSystem(config('debug'), (r) => seen.push('kept: ' + r.message));
    globalThis.kept = kept;
    (() => {
      const dropped = new TulvFileSystem(config('debug'), (r) => seen.push('dropped: ' + r.message));
      tulvfs.emitLater(dropped, 300);
    })();
    tulvfs.emitLater(kept, 300);
    for (let i = 0; i < 5; i++) { global.gc(); await sleep(10); }
    await settle(() => seen.length >= 1);
    // The dropped instance's thread raised its event at the same moment.
    await sleep(300);
    report(seen);`, { args: ['--expose-gc'] });
  assert.deepStrictEqual(got, ['kept: late']);
});
