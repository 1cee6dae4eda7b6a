'use strict';
// The synchronous methods and the watchers end to end: events of another writer (the test
// service's external writer) reach every watcher made before them, in order, one per `next`,
// and no `next` occupies a thread of the binding while it waits.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const os = require('node:os');
const path = require('node:path');
const { startDevServer } = require('../../testing/server/dev_server.js');

// The test addon: the binding plus `recordedOpId`, which shows what the realtime watchers hold.
const tulvfs = (() => {
  const m = { exports: {} };
  const buildDir = path.resolve(__dirname, '..', '..', process.env.BUILD_DIR || 'build');
  process.dlopen(m, path.join(buildDir, 'tulvfs_test.node'),
    os.constants.dlopen.RTLD_NOW | os.constants.dlopen.RTLD_DEEPBIND);
  return m.exports;
})();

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

// Another writer creates `names` (with their names as content) in one change and snapshots it.
// The two realtime streams are independent: a commit that arrives before its operation's paths
// were recorded stands for the whole repository. So the snapshot waits until the paths are held.
async function externalWrite(names) {
  const ops = names.map((n) => ({ createFile: { path: n, data: Buffer.from(n).toString('base64') } }));
  const applied = await server.command({ cmd: 'apply', repo: 'site', ops });
  while (tulvfs.recordedOpId(fs, 'site') < applied.last_op_id) {
    await new Promise((resolve) => setImmediate(resolve));
  }
  await server.command({ cmd: 'snapshot', repo: 'site' });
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

test('64 pending next calls hold no thread: other calls proceed, then all resolve in call order', async () => {
  const w = fs.watch();
  const names = Array.from({ length: 64 }, (_, i) => `p${String(i).padStart(2, '0')}.txt`);
  const pending = names.map(() => w.next());
  // Each of these needs a thread of the binding while the 64 wait.
  await fs.writeText('/acme/docs/own.txt', 'own');
  assert.strictEqual(await fs.readText('/acme/docs/own.txt'), 'own');
  assert.deepStrictEqual(await fs.currentChange('docs').then((c) => Object.keys(c)),
    ['changeId', 'commitOid']);
  await externalWrite(names);
  assert.deepStrictEqual(await Promise.all(pending), names.map(event));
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
