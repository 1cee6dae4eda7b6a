'use strict';
// Other writers' operations on the change this instance follows: once the commit holding one has
// been processed, reads of its paths return the service's bytes, its watch event comes only when
// they do, and no write of ours replaces it unseen. Each case drives the interleaving with the
// test service's held calls, refused calls and external applies.
const { test } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { testAddon } = require('./child.js');

// The test addon: `recordedOpId` shows what the realtime watchers hold.
const tulvfs = testAddon();

const base64 = (text) => Buffer.from(text).toString('base64');
const decode = (data) => Buffer.from(data, 'base64').toString();
const kPatienceMs = 20000;

// A service whose site holds `seed`, and an instance that follows
// that change with both realtime streams open.
async function setup(seed) {
  const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: seed });
  const fs = new tulvfs.TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
  await fs.readdir('/acme/site');
  for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
    const r = await server.command({ cmd: 'wait_open_streams', method, count: 1 });
    assert.ok(r.reached, `${method} stream open`);
  }
  return { server, fs };
}

// As `setup`, with this instance's first write made: it forks the change that every later write
// of ours goes to, and that the other writer writes to as well (`server.change`).
async function setupForked(seed) {
  const { server, fs } = await setup({ ...seed, 'forked.txt': 'seed\n' });
  await fs.writeText('/acme/site/forked.txt', 'forked\n');
  const { changeId } = await fs.currentChange('site');
  const command = server.command.bind(server);
  server.command = (c) => command(['apply', 'snapshot', 'get_change'].includes(c.cmd) && !c.change
    ? { ...c, change: changeId } : c);
  await until(async () => (await serviceText(server, 'forked.txt')) === 'forked\n',
    'the forked change never held our first write');
  return { server, fs };
}

async function serviceText(server, p) {
  const change = await server.command({ cmd: 'get_change', repo: 'site' });
  const held = change.files[p];
  if (held === undefined) return undefined;
  return typeof held === 'string' ? held : decode(held.base64);
}

// Another writer's operations, applied once this instance's change watcher has seen the ones
// before; resolves to the op id.
async function externalApply(server, fs, ops) {
  const applied = await server.command({ cmd: 'apply', repo: 'site', ops });
  await until(() => tulvfs.recordedOpId(fs, 'site') >= applied.last_op_id,
    `the change watcher never recorded op ${applied.last_op_id}`);
  return applied.last_op_id;
}
const modify = (p, text) => ({ modifyFile: { path: p, data: base64(text) } });

async function until(check, what) {
  const deadline = Date.now() + kPatienceMs;
  while (!(await check())) {
    assert.ok(Date.now() < deadline, what);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// Takes events until one for `p` or a tree holding it; every event's path must read what the service holds then.
async function eventFor(server, fs, watcher, p) {
  for (;;) {
    const e = await watcher.next();
    assert.ok(e, 'the watcher ended');
    const rel = e.path.slice('/acme/site/'.length);
    if (!e.recursive) {
      assert.strictEqual(await fs.readText(e.path), await serviceText(server, rel),
        `the event for ${rel} came while it read old bytes`);
    }
    const target = `/acme/site/${p}`;
    if (e.path === target || (e.recursive && target.startsWith(`${e.path}/`))) return;
  }
}

// Our write's snapshot is held while the other writer acts: `before` runs before our write,
// `whileHeld` while its snapshot waits. Either way our commit holds the other writer's bytes, and
// this instance must read them and build on them.
const aroundOurSnapshot = [
  {
    name: 'another writer\'s operation folded into our snapshot is applied locally and never overwritten',
    before: async () => {},
    whileHeld: (server) => server.command({ cmd: 'apply', repo: 'site', ops: [modify('a/f.txt', 'new\n')] }),
  },
  {
    name: 'another writer\'s commit that lands between our operation and our snapshot is applied locally',
    before: (server, fs) => externalApply(server, fs, [modify('a/f.txt', 'new\n')]),
    whileHeld: (server) => server.command({ cmd: 'snapshot', repo: 'site' }),
  },
];

for (const { name, before, whileHeld } of aroundOurSnapshot) {
  test(name, { timeout: 60000 }, async () => {
    const { server, fs } = await setupForked({ 'a/f.txt': 'old\n', 'b/g.txt': 'g\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/a/f.txt'), 'old\n');
      const w = fs.watch();
      await before(server, fs);
      await server.command({ cmd: 'park', method: 'SnapshotChange' });
      const write = fs.writeText('/acme/site/b/g.txt', 'mine\n');
      await server.command({ cmd: 'wait_parked', method: 'SnapshotChange', count: 1 });
      await whileHeld(server);
      await server.command({ cmd: 'release', method: 'SnapshotChange' });
      await write;
      await eventFor(server, fs, w, 'a/f.txt');
      assert.strictEqual(await fs.readText('/acme/site/a/f.txt'), 'new\n');
      await fs.appendText('/acme/site/a/f.txt', 'appended\n');
      assert.strictEqual(await serviceText(server, 'a/f.txt'), 'new\nappended\n');
      assert.strictEqual(await serviceText(server, 'b/g.txt'), 'mine\n');
      await w.close();
    } finally {
      await server.stop();
    }
  });
}

test('an operation applied after the commit being processed waits for the commit that holds it',
  { timeout: 60000 }, async () => {
    const seed = { 'a/a.txt': 'old\n', 'q/q.txt': 'old\n', 'r/r.txt': 'old\n' };
    const { server, fs } = await setup(seed);
    try {
      for (const p of Object.keys(seed)) assert.strictEqual(await fs.readText(`/acme/site/${p}`), 'old\n');
      const w = fs.watch();
      await externalApply(server, fs, [modify('a/a.txt', 'new\n')]);
      // The watcher's question about the change is held until q's operation came after the commit.
      await server.command({ cmd: 'park', method: 'GetChange' });
      await server.command({ cmd: 'snapshot', repo: 'site' });
      await server.command({ cmd: 'wait_parked', method: 'GetChange', count: 1 });
      await externalApply(server, fs, [modify('q/q.txt', 'new\n')]);
      await server.command({ cmd: 'release', method: 'GetChange' });
      await eventFor(server, fs, w, 'a/a.txt');
      // The commit processed lacks q's operation: q reads as that commit has it.
      assert.strictEqual(await fs.readText('/acme/site/q/q.txt'), 'old\n');
      await externalApply(server, fs, [modify('r/r.txt', 'new\n')]);
      await server.command({ cmd: 'snapshot', repo: 'site' });
      await eventFor(server, fs, w, 'r/r.txt');
      assert.strictEqual(await fs.readText('/acme/site/q/q.txt'), 'new\n');
      await w.close();
    } finally {
      await server.stop();
    }
  });

test('a reset refused after another writer\'s commit is tried again until the view catches up',
  { timeout: 60000 }, async () => {
    const { server, fs } = await setup({ 'f.txt': 'old\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'old\n');
      const w = fs.watch();
      await server.command({ cmd: 'fail', method: 'GetCommit', count: 3, code: 'PERMISSION_DENIED' });
      await externalApply(server, fs, [modify('f.txt', 'new\n')]);
      await server.command({ cmd: 'snapshot', repo: 'site' });
      await eventFor(server, fs, w, 'f.txt');
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'new\n');
      await w.close();
    } finally {
      await server.stop();
    }
  });

test('after a switch whose reset failed, every file method first resets to the new change',
  { timeout: 60000 }, async () => {
    const { server, fs } = await setup({ 'README.md': 'first\n' });
    try {
      // A second change whose README differs.
      const other = await server.command({ cmd: 'create_change', repo: 'site' });
      await server.command({
        cmd: 'apply', repo: 'site', change: other.change,
        ops: [modify('README.md', 'second\n'), { createFile: { path: 'only2.txt', data: base64('2') } }],
      });
      const snap = await server.command({ cmd: 'snapshot', repo: 'site', change: other.change });
      assert.strictEqual(await fs.readText('/acme/site/README.md'), 'first\n');
      assert.strictEqual(await fs.exists('/acme/site/only2.txt'), false);

      await server.command({ cmd: 'fail', method: 'GetCommit', count: 20, code: 'PERMISSION_DENIED' });
      await assert.rejects(fs.newChange('site', null, other.change));
      await server.command({ cmd: 'clear_faults' });
      assert.strictEqual(await fs.exists('/acme/site/only2.txt'), true);
      assert.strictEqual(await fs.readText('/acme/site/README.md'), 'second\n');
      assert.ok(snap.commit);
    } finally {
      await server.stop();
    }
  });

test('editing the change already followed revives watchers stopped for good', { timeout: 60000 },
  async () => {
    const { server, fs } = await setup({ 'f.txt': 'old\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'old\n');
      for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
        await server.command({ cmd: 'end_streams', method, code: 'PERMISSION_DENIED' });
      }
      const { changeId } = await fs.currentChange('site');
      await fs.editChange('site', null, changeId);
      for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
        const r = await server.command({ cmd: 'wait_open_streams', method, count: 1 });
        assert.ok(r.reached, `${method} stream open again`);
      }
      const w = fs.watch();
      await externalApply(server, fs, [modify('f.txt', 'new\n')]);
      await server.command({ cmd: 'snapshot', repo: 'site' });
      await eventFor(server, fs, w, 'f.txt');
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'new\n');
      await w.close();
    } finally {
      await server.stop();
    }
  });
