'use strict';
// The synchronous methods and the watchers end to end: events of another writer (the test
// service's external writer) reach every watcher made before them, in order, one per `next`,
// and no `next` occupies a thread of the binding while it waits.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const nodeFs = require('node:fs');
const os = require('node:os');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { loader, runChild, testAddon } = require('./child.js');

// The test addon: `recordedOpId` shows what the realtime watchers hold.
const tulvfs = testAddon();

const { TulvFileSystem, TulvFileSystemWatcher } = tulvfs;

let server;
let fs;

before(async () => {
  server = await startDevServer({ org: 'acme', repos: ['site', 'docs'], apiKey: 'k1' });
  fs = new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }, { name: 'docs' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
  // Entering the repository starts its realtime watchers; both streams are open before any
  // external write, so each write's paths arrive as hints ahead of its commit.
  await fs.readdir('/acme/site');
  for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
    const r = await server.command({ cmd: 'wait_open_streams', method, count: 1 });
    assert.ok(r.reached, `${method} stream open`);
  }
});

after(async () => {
  if (server) await server.stop();
});

// Another writer applies `ops` to the head change of site in one go and snapshots it. The two
// realtime streams are independent: a commit that arrives before its operations' paths were
// recorded stands for the whole repository. So the snapshot waits until the paths are held.
async function externalApply(ops) {
  const applied = await server.command({ cmd: 'apply', repo: 'site', ops });
  const deadline = Date.now() + 30000;
  while (tulvfs.recordedOpId(fs, 'site') < applied.last_op_id) {
    assert.ok(Date.now() < deadline, `the realtime watchers never recorded op ${applied.last_op_id}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
  await server.command({ cmd: 'snapshot', repo: 'site' });
}

const base64 = (text) => Buffer.from(text).toString('base64');

// Another writer creates `names`, each with its own name as content.
function externalWrite(names) {
  return externalApply(names.map((n) => ({ createFile: { path: n, data: base64(n) } })));
}

// The binding pool's threads in this process.
function bindingThreads() {
  return nodeFs.readdirSync('/proc/self/task').filter((t) => {
    try {
      return nodeFs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim() === 'tulv-napi';
    } catch {
      return false; // the thread ended while it was counted
    }
  }).length;
}

const event = (name) => ({ path: `/acme/site/${name}`, recursive: false });

function throwsWith(fn, message, code) {
  assert.throws(fn, (e) => {
    if (message instanceof RegExp) assert.match(e.message, message);
    else assert.strictEqual(e.message, message);
    assert.strictEqual(e.code, code);
    return true;
  });
}

test('resolvePath joins and normalises text only', () => {
  const table = [
    ['/a/b', '../c', '/a/c'],
    ['/a', './b//c/', '/a/b/c'],
    ['/', '../../x', '/x'],
    ['/a', '', '/a'],
    ['rel', '/x/..', '/'],
    ['/acme/site/link', 'x', '/acme/site/link/x'],
    ['/a/', 'b', '/a/b'],
  ];
  for (const [base, path, expected] of table) {
    assert.strictEqual(fs.resolvePath(base, path), expected, `${base} + ${path}`);
  }
  const refused = [['rel', 'x', 'rel/x'], ['', '', '']];
  for (const [base, path, joined] of refused) {
    throwsWith(() => fs.resolvePath(base, path),
      `invalid argument: path must be absolute, got '${joined}'`, 'GenericFailure');
  }
  throwsWith(() => fs.resolvePath('/a', 1), /./, 'StringExpected');
});

test('getAllPaths returns a new empty array each time', () => {
  const a = fs.getAllPaths();
  const b = fs.getAllPaths();
  assert.ok(Array.isArray(a));
  assert.deepStrictEqual(a, []);
  assert.notStrictEqual(a, b);
});

test('the classes refuse objects of another class and JavaScript construction', () => {
  const unwrap = (cls) => `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`;
  throwsWith(() => fs.watch.call({}), unwrap('TulvFileSystem'), 'InvalidArg');
  throwsWith(() => fs.resolvePath.call({}, '/', '/'), unwrap('TulvFileSystem'), 'InvalidArg');
  throwsWith(() => fs.getAllPaths.call({}), unwrap('TulvFileSystem'), 'InvalidArg');
  const w = fs.watch();
  assert.ok(w instanceof TulvFileSystemWatcher);
  throwsWith(() => w.next.call(fs), unwrap('TulvFileSystemWatcher'), 'InvalidArg');
  throwsWith(() => fs.watch.call(w), unwrap('TulvFileSystem'), 'InvalidArg');
  assert.throws(() => new TulvFileSystemWatcher(),
    { message: 'Class contains no `constructor`, can not new it!' });
  return w.close();
});

test('watchers see the events published after they were made, each in order', async () => {
  const early = fs.watch();
  const first = early.next();
  await externalWrite(['a1.txt']);
  assert.deepStrictEqual(await first, event('a1.txt'));

  // Made after a1 was published: they never see it.
  const one = fs.watch();
  const two = fs.watch();
  const backToBack = [one.next(), one.next(), one.next()];
  await externalWrite(['b1.txt', 'b2.txt', 'b3.txt']);
  const expected = ['b1.txt', 'b2.txt', 'b3.txt'].map(event);
  assert.deepStrictEqual(await Promise.all(backToBack), expected);
  assert.deepStrictEqual([await two.next(), await two.next(), await two.next()], expected);
  assert.deepStrictEqual(await early.next(), event('b1.txt'));
  // The events come after the local view was brought up to date.
  assert.strictEqual(await fs.readText('/acme/site/b2.txt'), 'b2.txt');

  for (const w of [early, one, two]) assert.strictEqual(await w.close(), undefined);
});

test('close settles a pending next with null; a closed watcher answers null at once', async () => {
  const w = fs.watch();
  const pending = [w.next(), w.next()];
  const closed = w.close();
  assert.deepStrictEqual(await Promise.all(pending), [null, null]);
  assert.strictEqual(await closed, undefined);
  assert.strictEqual(await w.next(), null);
  assert.strictEqual(await w.close(), undefined);
  // An event published while it is closed does not reach it.
  const witness = fs.watch();
  const published = witness.next();
  await externalWrite(['c1.txt']);
  assert.deepStrictEqual(await published, event('c1.txt'));
  assert.strictEqual(await w.next(), null);
  await witness.close();
});

test('pending next calls hold no thread: other calls proceed, then all resolve in call order', async () => {
  // More waiting calls than the pool starts threads with: a `next` that held a thread of the
  // binding while it waited would show here as one thread per pending call.
  const count = Math.max(64, 4 * os.availableParallelism());
  const w = fs.watch();
  const names = Array.from({ length: count }, (_, i) => `p${String(i).padStart(3, '0')}.txt`);
  const pending = names.map(() => w.next());
  // Each of these needs a thread of the binding while the others wait.
  await fs.writeText('/acme/docs/own.txt', 'own');
  assert.strictEqual(await fs.readText('/acme/docs/own.txt'), 'own');
  assert.deepStrictEqual(await fs.currentChange('docs').then((c) => Object.keys(c)),
    ['changeId', 'commitOid']);
  const threads = bindingThreads();
  assert.ok(threads < count, `${threads} binding threads while ${count} next calls wait`);
  await externalWrite(names);
  assert.deepStrictEqual(await Promise.all(pending), names.map(event));
  await w.close();
});

test('a file read before another writer changed it reads back new once its event arrived', async () => {
  const w = fs.watch();
  await externalWrite(['m.txt']);
  assert.deepStrictEqual(await w.next(), event('m.txt'));
  assert.strictEqual(await fs.readText('/acme/site/m.txt'), 'm.txt');

  const changed = w.next();
  await externalApply([{ modifyFile: { path: 'm.txt', data: base64('changed elsewhere') } }]);
  assert.deepStrictEqual(await changed, event('m.txt'));
  assert.strictEqual(await fs.readText('/acme/site/m.txt'), 'changed elsewhere');
  assert.strictEqual((await fs.stat('/acme/site/m.txt')).size, 'changed elsewhere'.length);
  await w.close();
});

test('a watcher more than 1024 events behind skips the oldest silently', async () => {
  const lagging = fs.watch();
  const reader = fs.watch();
  const names = Array.from({ length: 1500 }, (_, i) => `lag/f${String(i).padStart(4, '0')}`);
  // The reader keeps up; once its last event arrived, all 1500 were published.
  const read = names.map(() => reader.next());
  await externalWrite(names);
  assert.deepStrictEqual(await read[1499], event(names[1499]));
  assert.deepStrictEqual(await lagging.next(), event(names[476]), 'the oldest event still held');
  assert.deepStrictEqual(await lagging.next(), event(names[477]));
  await Promise.all([lagging.close(), reader.close()]);
});

test('an open watcher keeps its instance alive; closed, it lets it go', async () => {
  // A watcher holds a reference to the instance that made it until `close()` (or until the
  // watcher itself is collected): an instance collected under an open watcher would end it.
  const script = `${loader()}
    const registry = new FinalizationRegistry((name) => console.log('collected ' + name));
    let fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [] });
    registry.register(fs, 'instance');
    const w = fs.watch();
    fs = null;
    const settle = async () => {
      for (let i = 0; i < 20; i++) {
        global.gc();
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    };
    (async () => {
      await settle();
      console.log('open');
      await w.close();
      await settle();
      console.log('later ' + JSON.stringify(await w.next()));
    })();`;
  const r = await runChild(script, { args: ['--expose-gc'] });
  assert.strictEqual(r.timedOut, false, 'the script never ended');
  assert.strictEqual(r.code, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n'), ['open', 'collected instance', 'later null']);
});

test('a next or close that finds no memory for its hand-off rejects; nothing of it stays behind', async () => {
  // The failed calls must still settle through their completions: one lost would keep the
  // process running (a call counted as pending) or the watcher uncollectable (`this` held).
  const script = `${loader('tulvfs_test.node')}
    const registry = new FinalizationRegistry((name) => console.log('collected ' + name));
    let fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [] });
    let w = fs.watch();
    registry.register(fs, 'instance');
    registry.register(w, 'watcher');
    fs = null;
    const show = (p) => p.then((v) => 'resolved ' + v, (e) => e.code + ': ' + e.message);
    (async () => {
      tulvfs.failWatcherHandoffs(2);
      console.log('next ' + await show(w.next()));
      console.log('close ' + await show(w.close()));
      // Neither was done: the watcher is still open, and works.
      const pending = w.next();
      console.log('close ' + await show(w.close()));
      console.log('next ' + await show(pending));
      w = null;
      for (let i = 0; i < 20; i++) {
        global.gc();
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    })();`;
  const r = await runChild(script, { args: ['--expose-gc'] });
  assert.strictEqual(r.timedOut, false, `the script never ended: ${r.stdout}`);
  assert.strictEqual(r.code, 0, r.stderr);
  const lines = r.stdout.trim().split('\n');
  assert.deepStrictEqual(lines.slice(0, 4), [
    'next GenericFailure: Failed to start the call: out of memory',
    'close GenericFailure: Failed to start the call: out of memory',
    'close resolved undefined',
    'next resolved null',
  ]);
  assert.deepStrictEqual(lines.slice(4).sort(), ['collected instance', 'collected watcher']);
});
