'use strict';
// Other writers' operations on the change this instance follows: once the commit holding one has
// been processed, reads of its paths return the service's bytes, its watch event comes only when
// they do, and no write of ours replaces it unseen. Each case drives the interleaving with the
// test service's held calls, refused calls and external applies.
const { test } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const {
  base64, modify, following, forked, serviceText, externalApply, instance, until,
} = require('./other_writer.js');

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
    const { server, fs } = await forked({ 'a/f.txt': 'old\n', 'b/g.txt': 'g\n' });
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
    const { server, fs } = await following(seed);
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
    const { server, fs } = await following({ 'f.txt': 'old\n' });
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
    const { server, fs } = await following({ 'README.md': 'first\n' });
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
    const { server, fs } = await following({ 'f.txt': 'old\n' });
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

// A new instance starts at the bookmark, behind the change's commit, and its watchers bring it
// up to date at once. Here they do so while its first lookup of the repository still waits for
// the bookmark commit's tree, before any record of the repository exists.
test('a new instance whose watchers move on during its first lookup reads the new commit',
  { timeout: 60000 }, async () => {
    const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1',
                                          seedFiles: { 'f.txt': 'old\n' } });
    try {
      await server.command({ cmd: 'apply', repo: 'site', ops: [modify('f.txt', 'new\n')] });
      await server.command({ cmd: 'snapshot', repo: 'site' });
      const fs = instance(server);
      const w = fs.watch();
      const event = w.next();
      await server.command({ cmd: 'park', method: 'GetCommit' });
      const first = fs.readText('/acme/site/f.txt');
      assert.ok((await server.command({ cmd: 'wait_parked', method: 'GetCommit', count: 1 })).reached);
      assert.ok(await event, 'the watchers never brought the view up to date');
      await server.command({ cmd: 'release', method: 'GetCommit' });
      await first;
      await until(async () => (await fs.readText('/acme/site/f.txt')) === 'new\n',
        'the instance kept reading the bookmark\'s bytes');
      await w.close();
    } finally {
      await server.stop();
    }
  });

test('new instances whose catch-up with other writers\' snapshots resets the view mid-walk stat and read ten levels deep',
  { timeout: 60000 }, async () => {
    const deep = 'a/b/c/d/e/f/g/h/i/j';
    const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1',
                                          seedFiles: { [`${deep}/f.txt`]: 'v0\n', 'top.txt': 't\n' } });
    try {
      for (let k = 1; k <= 3; k++) {
        await server.command({ cmd: 'apply', repo: 'site', ops: [modify(`${deep}/f.txt`, `v${k}\n`), modify('top.txt', `${k}\n`)] });
        await server.command({ cmd: 'snapshot', repo: 'site' });
      }
      // Each instance first shows the bookmark's commit; its watchers then reset the view to the
      // change's, while the first calls walk the chain.
      for (let i = 0; i < 3; i++) {
        const fs = instance(server);
        assert.strictEqual((await fs.stat(`/acme/site/${deep}`)).isDirectory, true);
        assert.match(await fs.readText(`/acme/site/${deep}/f.txt`), /^v[0-3]\n$/);
        await until(async () => (await fs.readText(`/acme/site/${deep}/f.txt`)) === 'v3\n',
          'the instance never caught up with the change');
      }
    } finally {
      await server.stop();
    }
  });

test('after a flood of another writer\'s commits the view shows the last one soon after quiet',
  { timeout: 180000 }, async () => {
    const { server, fs } = await following({ 'x.txt': 'v0\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/x.txt'), 'v0\n');
      const commits = 2000;
      for (let n = 1; n <= commits; n++) {
        await server.command({ cmd: 'apply', repo: 'site', ops: [
          modify('x.txt', `v${n}\n`), { createFile: { path: `m/${n}.txt`, data: base64(`${n}`) } }] });
        await server.command({ cmd: 'snapshot', repo: 'site' });
      }
      // Generous for a loaded machine; a view that takes in each queued commit one by one needs
      // many times this.
      const quiet = Date.now();
      while ((await fs.readText('/acme/site/x.txt')) !== `v${commits}\n`) {
        assert.ok(Date.now() - quiet < 5000, 'the view never caught up with the last commit');
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
    } finally {
      await server.stop();
    }
  });
