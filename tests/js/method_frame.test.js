'use strict';
// The frame of the asynchronous methods: argument kinds and their errors, what is thrown and what
// rejects, the settlement order, faults in bodies, and the reference that pins `this` while a
// call is pending. The methods used here check their arguments before any path is looked at.
const test = require('node:test');
const assert = require('node:assert');
const { loader, runChild } = require('./child.js');
const tulvfs = require('../..');

const { TulvFileSystem } = tulvfs;
const config = { org: 'acme', apiKey: 'k1', repos: [] };

// Each row: a call, the code and the exact message it throws with, before any promise exists.
const throwTable = [
  // A refusal names the argument and the kind of value, never the value itself.
  ['stat()', (fs) => fs.stat(), 'StringExpected', 'path: expected a string, got undefined'],
  ['stat(42)', (fs) => fs.stat(42), 'StringExpected', 'path: expected a string, got a number'],
  ['stat(true)', (fs) => fs.stat(true), 'StringExpected',
   'path: expected a string, got a boolean'],
  ['stat([1,2])', (fs) => fs.stat([1, 2]), 'StringExpected',
   'path: expected a string, got an array'],
  ['stat(arrow)', (fs) => fs.stat(() => 1), 'StringExpected',
   'path: expected a string, got a function'],
  ['stat(null)', (fs) => fs.stat(null), 'StringExpected', 'path: expected a string, got null'],
  ['stat(symbol)', (fs) => fs.stat(Symbol('s')), 'StringExpected',
   'path: expected a string, got a symbol'],
  ['stat(bigint)', (fs) => fs.stat(1n), 'StringExpected', 'path: expected a string, got a bigint'],
  ['stat.call({})', (fs) => fs.stat.call({}, '/acme'), 'InvalidArg',
   'Failed to unwrap exclusive reference of `TulvFileSystem` type from napi value'],
  ['stat.call(watcher prototype)',
   (fs) => fs.stat.call(tulvfs.TulvFileSystemWatcher.prototype, '/acme'), 'InvalidArg',
   'Failed to unwrap exclusive reference of `TulvFileSystem` type from napi value'],
  ['chmod(p, "s")', (fs) => fs.chmod('/p', 's'), 'NumberExpected',
   'mode: expected a number such as 0o644, got a string'],
  ['utimes(p, undefined)', (fs) => fs.utimes('/p'), 'NumberExpected',
   'atime: expected a number, got undefined'],
  ['rm(p, "yes")', (fs) => fs.rm('/p', 'yes'), 'BooleanExpected',
   'recursive: expected a boolean, got a string'],
  ['rm(p, null, 1)', (fs) => fs.rm('/p', null, 1), 'BooleanExpected',
   'force: expected a boolean, got a number'],
  ['writeBytes(p, "s")', (fs) => fs.writeBytes('/p', 's'), 'InvalidArg',
   'data: expected a Buffer or Uint8Array, got a string'],
  ['writeBytes(p, {})', (fs) => fs.writeBytes('/p', {}), 'InvalidArg',
   'data: expected a Buffer or Uint8Array, got an object'],
  ['appendBytes(p, [1])', (fs) => fs.appendBytes('/p', [1]), 'InvalidArg',
   'data: expected a Buffer or Uint8Array, got an array'],
  ['readText(p, 5)', (fs) => fs.readText('/p', 5), 'StringExpected',
   'encoding: expected a string, got a number'],
  // The first refused argument is thrown; the later ones are not read.
  ['symlink(1, 2)', (fs) => fs.symlink(1, 2), 'StringExpected',
   'target: expected a string, got a number'],
];

test('a refused argument or `this` throws at once with its status name as code', () => {
  const fs = new TulvFileSystem(config);
  for (const [name, call, code, message] of throwTable) {
    let returned;
    assert.throws(() => { returned = call(fs); }, (e) => {
      assert.ok(e instanceof Error, name);
      assert.strictEqual(e.code, code, name);
      assert.strictEqual(e.message, message, name);
      return true;
    }, name);
    assert.strictEqual(returned, undefined, name);
  }
});

// Calls on one instance after another, and on objects that are none, each reach their own
// instance or are refused, whatever object the call before ran on.
test('calls alternating between instances and other objects reach the instance they ran on', async () => {
  const a = new TulvFileSystem({ ...config, org: 'acme' });
  const b = new TulvFileSystem({ ...config, org: 'bcme' });
  const refused = { code: 'InvalidArg',
                    message: 'Failed to unwrap exclusive reference of `TulvFileSystem` type from napi value' };
  for (const [name, self, listed] of [
    ['a', a, ['acme']], ['b', b, ['bcme']], ['b again', b, ['bcme']], ['a again', a, ['acme']],
    ['a plain object', {}, null], ['a', a, ['acme']],
    ['an object made from the prototype', Object.create(TulvFileSystem.prototype), null], ['b', b, ['bcme']],
  ]) {
    if (listed === null) assert.throws(() => a.readdir.call(self, '/'), refused, name);
    else assert.deepStrictEqual(await a.readdir.call(self, '/'), listed, name);
  }
});

test('a refused argument is never read: its toJSON is not called', () => {
  const fs = new TulvFileSystem(config);
  let called = false;
  assert.throws(() => fs.stat({ toJSON() { called = true; throw new RangeError('read'); } }),
                { code: 'StringExpected', message: 'path: expected a string, got an object' });
  assert.strictEqual(called, false);
});

test('absent optional arguments and extra arguments do not throw', async () => {
  const fs = new TulvFileSystem(config);
  const calls = [
    fs.rm('/p', null, undefined),
    fs.rm('/p'),
    fs.mkdir('/p', null),
    fs.cp('/a', '/b', undefined),
    fs.link('/a', '/b', 1, 2, 3),
    fs.readText('/p', null),
  ];
  for (const p of calls) assert.ok(p instanceof Promise);
  await Promise.allSettled(calls);
});

// Each row: a call whose body refuses it before any path is looked at, and the rejection.
const rejectTable = [
  ['link', (fs) => fs.link('/acme/a', 'relative'), 'GenericFailure',
   "'hard links' is not supported"],
  ['readText, empty encoding', (fs) => fs.readText('/acme/missing', ''), 'GenericFailure',
   "unsupported encoding: ''"],
  ['readText, capitals', (fs) => fs.readText('/acme/missing', 'UTF8'), 'GenericFailure',
   "unsupported encoding: 'UTF8'"],
  ['writeText, unknown encoding', (fs) => fs.writeText('/acme/x', 'a', 'utf16'),
   'GenericFailure', "unsupported encoding: 'utf16'"],
  ['writeText, latin1 out of range', (fs) => fs.writeText('/acme/x', '€', 'latin1'),
   'GenericFailure', 'invalid latin1: string contains characters outside Latin-1 range'],
  ['appendText, ascii', (fs) => fs.appendText('/acme/x', 'é', 'ascii'), 'GenericFailure',
   'invalid ascii: string contains non-ASCII characters'],
  ['writeText, bad base64 bits', (fs) => fs.writeText('/acme/x', 'aGl=', 'base64'),
   'GenericFailure', 'invalid base64: invalid base64 string'],
  ['writeText, odd hex', (fs) => fs.writeText('/acme/x', 'abc', 'hex'), 'GenericFailure',
   'invalid hex: invalid hex string'],
  ['symlink, 4097 bytes', (fs) => fs.symlink('x'.repeat(4097), '/acme/l'), 'GenericFailure',
   'name too long: 4097 > 4096'],
  ['symlink, 2048 two-byte characters + 1', (fs) => fs.symlink('é'.repeat(2049), '/acme/l'),
   'GenericFailure', 'name too long: 4098 > 4096'],
  ['utimes, negative', (fs) => fs.utimes('/acme/missing', -1, 0), 'InvalidArg',
   'invalid epoch_millis -1: cannot convert float seconds to Duration: value is negative'],
  ['utimes, negative infinity', (fs) => fs.utimes('/acme/x', -Infinity, 0), 'InvalidArg',
   'invalid epoch_millis -inf: cannot convert float seconds to Duration: value is negative'],
  ['utimes, both bad: the access time is reported', (fs) => fs.utimes('/acme/x', NaN, -5),
   'InvalidArg',
   'invalid epoch_millis NaN: cannot convert float seconds to Duration: value is either too big or NaN'],
  ['utimes, bad modification time', (fs) => fs.utimes('/acme/x', 0, Infinity), 'InvalidArg',
   'invalid epoch_millis inf: cannot convert float seconds to Duration: value is either too big or NaN'],
  ['utimes, 2^64 seconds', (fs) => fs.utimes('/acme/x', 2 ** 64 * 1000, 0), 'InvalidArg',
   'invalid epoch_millis 18446744073709552000000: cannot convert float seconds to Duration: value is either too big or NaN'],
  // Seconds from 2^63 below 2^64 pass the duration's own range but no time point holds them.
  ['utimes, 2^63 seconds', (fs) => fs.utimes('/acme/x', 2 ** 63 * 1000, 0), 'InvalidArg',
   'invalid epoch_millis 9223372036854776000000: cannot convert float seconds to Duration: value is either too big or NaN'],
  ['utimes, 2^64 - 2^11 seconds', (fs) => fs.utimes('/acme/x', (2 ** 64 - 2 ** 11) * 1000, 0),
   'InvalidArg',
   'invalid epoch_millis 18446744073709550000000: cannot convert float seconds to Duration: value is either too big or NaN'],
];

test('bodies that refuse their arguments reject, never throw', async () => {
  const fs = new TulvFileSystem(config);
  for (const [name, call, code, message] of rejectTable) {
    const p = call(fs);
    assert.ok(p instanceof Promise, name);
    await assert.rejects(p, (e) => {
      assert.ok(e instanceof Error, name);
      assert.strictEqual(e.code, code, name);
      assert.strictEqual(e.message, message, name);
      assert.ok(!('cause' in e), name);
      return true;
    }, name);
  }
});

test('a promise settles only after the call that made it has returned', async () => {
  const fs = new TulvFileSystem(config);
  const order = [];
  const calls = [];
  for (let i = 0; i < 20; i++) {
    calls.push(fs.link('/a', '/b').catch(() => order.push(`settled ${i}`)));
    order.push(`returned ${i}`);
  }
  await Promise.all(calls);
  assert.deepStrictEqual(order.slice(0, 20), Array.from({ length: 20 }, (_, i) => `returned ${i}`));
});

test('calls whose bodies end while the JavaScript thread is busy settle in the order they were made',
  async () => {
    // The bodies end in any order, all before the JavaScript thread looks again.
    const script = `${loader('tulvfs_test.node')}
      const fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
      const order = [];
      const calls = [];
      for (let i = 0; i < 24; i++) calls.push(tulvfs.waitCall.call(fs).then(() => order.push(i)));
      setTimeout(() => tulvfs.releaseAndDrain(), 20);
      Promise.all(calls).then(() => console.log(JSON.stringify(order)));`;
    const r = await runChild(script);
    assert.strictEqual(r.code, 0, r.stderr);
    assert.deepStrictEqual(JSON.parse(r.stdout), Array.from({ length: 24 }, (_, i) => i));
  });

test('results that all arrive at once settle across several turns of the loop, each once, in order',
  async () => {
    // Every body ends before the JavaScript thread looks again, so one wake finds them all; a
    // chain of immediates counts the loop's turns meanwhile.
    const script = `${loader('tulvfs_test.node')}
      const fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
      const n = 80;
      let turns = 0;
      let running = true;
      const ping = () => { turns++; if (running) setImmediate(ping); };
      const order = [];
      const turnOf = [];
      const calls = [];
      for (let i = 0; i < n; i++) {
        calls.push(tulvfs.waitCall.call(fs).then((v) => { order.push(i); turnOf.push(turns); return v; }));
      }
      setTimeout(() => { tulvfs.releaseAndDrain(); setImmediate(ping); }, 20);
      Promise.all(calls).then((values) => {
        running = false;
        console.log(JSON.stringify({ order, turnOf, values }));
      });`;
    const r = await runChild(script);
    assert.strictEqual(r.code, 0, r.stderr);
    const { order, turnOf, values } = JSON.parse(r.stdout);
    assert.deepStrictEqual(order, Array.from({ length: 80 }, (_, i) => i));
    assert.ok(values.every((v) => v === 'released'), JSON.stringify(values));
    const perTurn = new Map();
    for (const t of turnOf) perTurn.set(t, (perTurn.get(t) ?? 0) + 1);
    assert.ok(perTurn.size > 1, `settled per turn of the loop: ${JSON.stringify([...perTurn])}`);
  });

test('a body that ends by a fault rejects; the pool and other calls go on', async () => {
  // The test addon runs in a child: one process loads one of the two addons.
  const script = `${loader('tulvfs_test.node')}
    const fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
    const show = (p) => p.then((v) => 'resolved ' + v, (e) => e.code + ': ' + e.message);
    (async () => {
      console.log(await show(tulvfs.faultCall.call(fs, 'fixed')));
      console.log(await show(tulvfs.faultCall.call(fs, 'built')));
      console.log(await show(fs.link('/a', '/b')));
      try { tulvfs.faultCall.call({}, 'fixed'); } catch (e) { console.log(e.code); }
    })();`;
  const r = await runChild(script);
  assert.strictEqual(r.code, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n'), [
    'GenericFailure: the test body broke',
    'GenericFailure: Panic in async function',
    "GenericFailure: 'hard links' is not supported",
    'InvalidArg',
  ]);
});

test('a pending call keeps the process alive and the instance uncollected', async () => {
  const script = `${loader('tulvfs_test.node')}
    const registry = new FinalizationRegistry((name) => console.log('collected ' + name));
    let fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
    registry.register(fs, 'pending');
    tulvfs.waitCall.call(fs).then((v) => {
      console.log('settled ' + v);
      setImmediate(() => { global.gc(); setTimeout(() => global.gc(), 20); });
    });
    fs = null;
    global.gc();
    setTimeout(() => { global.gc(); console.log('gc while pending'); tulvfs.release(); }, 50);`;
  const r = await runChild(script, { args: ['--expose-gc'] });
  assert.strictEqual(r.code, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n'),
                         ['gc while pending', 'settled released', 'collected pending']);
});

test('a script exits on its own once its calls have settled, and not before', async () => {
  // No timer and no other handle: only the pending call keeps the loop running.
  const script = `${loader('tulvfs_test.node')}
    const fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
    tulvfs.waitCall.call(fs).then((v) => console.log('settled ' + v));
    fs.link('/a', '/b').catch((e) => console.log(e.message));
    require('node:worker_threads');
    tulvfs.release(200);`;
  const r = await runChild(script);
  assert.strictEqual(r.code, 0, r.stderr);
  assert.strictEqual(r.timedOut, false);
  assert.deepStrictEqual(r.stdout.trim().split('\n').sort(),
                         ["'hard links' is not supported", 'settled released']);
});

test('a call that throws leaves no reference behind', async () => {
  const script = `${loader()}
    const registry = new FinalizationRegistry((name) => console.log('collected ' + name));
    let fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
    registry.register(fs, 'thrown');
    for (const call of [() => fs.stat(), () => fs.rm('/p', 'yes'), () => fs.writeBytes('/p', 1)]) {
      try { call(); } catch (e) { console.log(e.code); }
    }
    fs = null;
    global.gc();
    setTimeout(() => global.gc(), 20);`;
  const r = await runChild(script, { args: ['--expose-gc'] });
  assert.strictEqual(r.code, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n'),
                         ['StringExpected', 'BooleanExpected', 'InvalidArg', 'collected thrown']);
});

test('a body that ends after its environment went away hands nothing over and crashes nothing',
  async () => {
    // The worker's call is pending when the worker ends; its body ends afterwards.
    const worker = `${loader('tulvfs_test.node')}
      const fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
      tulvfs.waitCall.call(fs).then(() => console.log('settled in a dead worker'));
      require('node:worker_threads').parentPort.postMessage('pending');`;
    const script = `${loader('tulvfs_test.node')}
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(worker)}, { eval: true });
      w.on('message', () => w.terminate());
      w.on('exit', () => {
        tulvfs.release();
        const fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
        setTimeout(() => fs.link('/a', '/b').catch((e) => console.log(e.message)), 100);
      });`;
    const r = await runChild(script);
    assert.strictEqual(r.code, 0, r.stderr);
    assert.strictEqual(r.signal, null);
    assert.strictEqual(r.stdout.trim(), "'hard links' is not supported");
  });
