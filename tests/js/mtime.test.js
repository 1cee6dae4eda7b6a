'use strict';
// The modification time `stat` shows follows every change of an entry: a write sets it, and it
// never goes back, also once the file's record is dropped (files are not held after their upload)
// and built again by the next lookup; content another writer changed shows a time no earlier than
// when this instance took the change in. A tool that finds edits by (mtime, size) relies on it.
const { test } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { tulvfs, following, until, instance } = require('./other_writer.js');
const { outcome } = require('./at_once.js');

const R = '/acme/site';

// A service whose site holds `seed`, and an instance that has listed site.
const setup = (seed) => following(seed, { streams: false });

// Lets the wall clock pass the millisecond `since`, so that two times taken on either side differ.
async function tick(since = Date.now()) {
  while (Date.now() <= since + 1) await new Promise((resolve) => setTimeout(resolve, 1));
}

test('writes set the mtime stat shows, and it stays once the file is looked up again', async () => {
  const { server, fs } = await setup({ 'a.txt': 'aaaa\n', 'd/b.txt': 'b\n' });
  try {
    const seeded = (await fs.stat(`${R}/a.txt`)).mtime;
    await tick();
    const made = Date.now();
    await fs.writeText(`${R}/d/new.txt`, 'new\n');
    const created = (await fs.stat(`${R}/d/new.txt`)).mtime;
    assert.ok(created >= made, `a new file shows ${created}, before its creation at ${made}`);

    let last = seeded;
    for (const text of ['bbbb\n', 'cccc\n', 'dddd\n']) {
      await tick();
      const before = Date.now();
      await fs.writeText(`${R}/a.txt`, text);
      const first = await fs.stat(`${R}/a.txt`);
      const again = await fs.stat(`${R}/a.txt`);
      assert.strictEqual(first.size, 5);
      assert.ok(first.mtime >= before && first.mtime > last,
        `after writing ${JSON.stringify(text)} the mtime is ${first.mtime} (write at ${before}, before it ${last})`);
      assert.strictEqual(again.mtime, first.mtime, 'the mtime changed on a second lookup');
      last = first.mtime;
    }
    await tick();
    const appended = Date.now();
    await fs.appendText(`${R}/a.txt`, 'e\n');
    assert.ok((await fs.stat(`${R}/a.txt`)).mtime >= appended, 'an append leaves the mtime');
    assert.ok((await fs.stat(`${R}/d/new.txt`)).mtime === created, 'an untouched file\'s mtime moved');
  } finally {
    await server.stop();
  }
});

test('a write whose upload is held shows its time before and after the upload lands', async () => {
  const { server, fs } = await setup({ 'a.txt': 'aaaa\n' });
  try {
    await fs.stat(`${R}/a.txt`);
    await tick();
    const before = Date.now();
    await server.command({ cmd: 'park', method: 'SnapshotChange' });
    const write = fs.writeText(`${R}/a.txt`, 'held\n');
    await server.command({ cmd: 'wait_parked', method: 'SnapshotChange', count: 1 });
    const held = (await fs.stat(`${R}/a.txt`)).mtime;
    assert.ok(held >= before, `while held the mtime is ${held}, before the write at ${before}`);
    await server.command({ cmd: 'release', method: 'SnapshotChange' });
    await write;
    assert.strictEqual((await fs.stat(`${R}/a.txt`)).mtime, held, 'the mtime changed once the upload landed');
    assert.strictEqual(await fs.readText(`${R}/a.txt`), 'held\n');
  } finally {
    await server.stop();
  }
});

test('the parent\'s mtime after mv and symlink stays when the directory is looked up again', async () => {
  const { server, fs } = await setup({ 'd/a.txt': 'a\n', 'd/k.txt': 'k\n', 'e/x.txt': 'x\n' });
  try {
    await fs.stat(`${R}/d`);
    await tick();
    const moved = Date.now();
    await fs.mv(`${R}/d/a.txt`, `${R}/e/a.txt`);
    const d = (await fs.stat(`${R}/d`)).mtime;
    const e = (await fs.stat(`${R}/e`)).mtime;
    assert.ok(d >= moved && e >= moved, `after mv the parents show ${d} and ${e}, before ${moved}`);
    // One call, one time, as node:fs gives both parents of a rename.
    assert.strictEqual(d, e, 'the two parents of one mv show different times');
    await tick();
    const linked = Date.now();
    await fs.symlink('k.txt', `${R}/d/ln`);
    const withLink = (await fs.stat(`${R}/d`)).mtime;
    assert.ok(withLink >= linked, `after symlink the parent shows ${withLink}, before ${linked}`);
    assert.strictEqual((await fs.stat(`${R}/d`)).mtime, withLink);
  } finally {
    await server.stop();
  }
});

test('content another writer changed shows a time no earlier than when this instance took it in', async () => {
  const { server, fs } = await setup({ 'forked.txt': 'seed\n', 's.txt': 'aaaa\n', 'mine.txt': 'mine\n', 'd/x.txt': 'x\n' });
  try {
    // Our first write forks the change the other writer then writes to as well.
    await fs.writeText(`${R}/forked.txt`, 'forked\n');
    const { changeId } = await fs.currentChange('site');
    // Another writer's operation, committed, once this instance's change watcher has it.
    const committed = async (op) => {
      const applied = await server.command({ cmd: 'apply', repo: 'site', change: changeId, ops: [op] });
      await server.command({ cmd: 'snapshot', repo: 'site', change: changeId });
      await until(() => tulvfs.recordedOpId(fs, 'site') >= applied.last_op_id,
        `the change watcher never recorded op ${applied.last_op_id}`);
    };
    for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
      const r = await server.command({ cmd: 'wait_open_streams', method, count: 1 });
      assert.ok(r.reached, `${method} stream open`);
    }
    await tick();
    await fs.writeText(`${R}/mine.txt`, 'MINE\n');
    const mine = (await fs.stat(`${R}/mine.txt`)).mtime;
    const seen = await fs.stat(`${R}/s.txt`);
    await tick();
    const before = Date.now();
    await committed({ modifyFile: { path: 's.txt', data: Buffer.from('bbbb\n').toString('base64') } });
    await until(async () => (await fs.readText(`${R}/s.txt`)) === 'bbbb\n', 'the other writer\'s bytes never showed');
    const changed = await fs.stat(`${R}/s.txt`);
    assert.strictEqual(changed.size, seen.size);
    assert.ok(changed.mtime >= before, `the changed file shows ${changed.mtime}, before the change at ${before}`);
    assert.ok((await fs.stat(`${R}/mine.txt`)).mtime >= mine, 'our own file\'s mtime went back');
    const dir = (await fs.stat(`${R}/d`)).mtime;
    await tick();
    const added = Date.now();
    await committed({ createFile: { path: 'd/new.txt', data: Buffer.from('new\n').toString('base64') } });
    await until(async () => (await fs.readdir(`${R}/d`)).includes('new.txt'), 'the other writer\'s file never showed');
    const listed = (await fs.stat(`${R}/d`)).mtime;
    assert.ok(listed >= added && listed > dir,
      `the directory another writer added to shows ${listed}, before the change at ${added}`);
  } finally {
    await server.stop();
  }
});

test('another writer\'s change moves the times of what it changed and of nothing else', async () => {
  const nevers = ['never.txt', 'never2.txt', 'never3.txt'];
  const seed = { 'forked.txt': 'seed\n', 's.txt': 'aaaa\n', 'd/x.txt': 'x\n' };
  for (const n of nevers) seed[n] = 'n\n';
  const { server, fs } = await setup(seed);
  try {
    await fs.writeText(`${R}/forked.txt`, 'forked\n');
    const { changeId } = await fs.currentChange('site');
    const committed = async (ops) => {
      const applied = await server.command({ cmd: 'apply', repo: 'site', change: changeId, ops });
      await server.command({ cmd: 'snapshot', repo: 'site', change: changeId });
      await until(() => tulvfs.recordedOpId(fs, 'site') >= applied.last_op_id,
        `the change watcher never recorded op ${applied.last_op_id}`);
    };
    for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
      const r = await server.command({ cmd: 'wait_open_streams', method, count: 1 });
      assert.ok(r.reached, `${method} stream open`);
    }
    const data = (text) => Buffer.from(text).toString('base64');
    // Numbered by the listing, never looked up: its time is the repository's. A stat answered at
    // once looks nothing up; one that was not may have gone to the pool, whose lookup leaves the
    // file with kept times as one looked up once: of a few such files, one must be answered at once.
    await fs.readdir(R);
    const never = {};
    const neverAtOnce = [];
    for (const n of nevers) {
      const got = await outcome(() => fs.stat(`${R}/${n}`));
      never[n] = got.result.value.mtime;
      if (got.at_once) neverAtOnce.push(n);
    }
    assert.ok(neverAtOnce.length > 0, 'every stat of a file never looked up went to the pool');
    // Looked up once: its record went, its times stay with its name.
    const seen = (await fs.stat(`${R}/s.txt`)).mtime;
    await tick();
    await committed([{ modifyFile: { path: 'd/x.txt', data: data('xx\n') } }]);
    await until(async () => (await fs.readText(`${R}/d/x.txt`)) === 'xx\n', 'the change to d/x.txt never showed');
    await tick();
    for (const n of nevers) {
      assert.strictEqual((await fs.stat(`${R}/${n}`)).mtime, never[n],
        `${n} (${neverAtOnce.includes(n) ? 'never looked up' : 'perhaps looked up once'}) moved with a change elsewhere`);
    }
    assert.strictEqual((await fs.stat(`${R}/s.txt`)).mtime, seen,
      'a file looked up once moved with a change elsewhere');

    // s.txt changes while it has no record; the new listing is read without looking it up.
    await tick();
    const before = Date.now();
    await committed([
      { modifyFile: { path: 's.txt', data: data('bbbb\n') } },
      { createFile: { path: 'marker.txt', data: data('m\n') } },
    ]);
    await until(async () => (await fs.readdir(R)).includes('marker.txt'), 'the marker never showed');
    const times = [];
    for (let i = 0; i < 4; i++) {
      await tick();
      times.push((await fs.stat(`${R}/s.txt`)).mtime);
    }
    assert.ok(times[0] >= before, `the changed file shows ${times[0]}, before the change at ${before}`);
    assert.deepStrictEqual(times, times.map(() => times[0]), 'the changed file\'s mtime moved between stats');
    for (const n of nevers) assert.strictEqual((await fs.stat(`${R}/${n}`)).mtime, never[n]);
  } finally {
    await server.stop();
  }
});

// An entry moved onto a name that held another brings its own time: the replaced entry's time
// goes with it, whether the moved entry was seeded, written here or made here, older or newer.
const movesOntoATakenName = [
  { name: 'a written file onto a seeded file', from: 'a.txt', onto: 'b.txt', make: (fs) => fs.writeText(`${R}/a.txt`, 'A\n') },
  { name: 'a seeded file onto a written one', from: 'a.txt', onto: 'b.txt', make: (fs) => fs.writeText(`${R}/b.txt`, 'B\n') },
  { name: 'a seeded link onto a written file', from: 'l', onto: 'b.txt', make: (fs) => fs.writeText(`${R}/b.txt`, 'B\n') },
  { name: 'a new file onto an older new file', from: 'n2', onto: 'n1', make: async (fs) => { await fs.writeText(`${R}/n1`, '1\n'); await tick(); await fs.writeText(`${R}/n2`, '2\n'); } },
  { name: 'a new link onto a newer link', from: 'l1', onto: 'l2', make: async (fs) => { await fs.symlink('a.txt', `${R}/l1`); await tick(); await fs.symlink('b.txt', `${R}/l2`); } },
  { name: 'a directory onto an empty one', from: 'e2', onto: 'e1', make: async (fs) => { await fs.mkdir(`${R}/e2/x`, true); await tick(); await fs.mkdir(`${R}/e1`); } },
];

for (const { name, make, from, onto } of movesOntoATakenName) {
  test(`${name} shows the moved entry's mtime at its new name`, async () => {
    const server = await startDevServer({
      org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: { 'a.txt': 'a\n', 'b.txt': 'b\n' }, seedLinks: { l: 'a.txt' },
    });
    const fs = instance(server);
    try {
      await fs.readdir(R);
      await tick();
      await make(fs);
      const moved = (await fs.lstat(`${R}/${from}`)).mtime;
      const replaced = (await fs.lstat(`${R}/${onto}`)).mtime;
      assert.notStrictEqual(moved, replaced, 'the two entries show one time');
      await fs.mv(`${R}/${from}`, `${R}/${onto}`);
      assert.strictEqual((await fs.lstat(`${R}/${onto}`)).mtime, moved,
        `the new name shows ${replaced === (await fs.lstat(`${R}/${onto}`)).mtime ? 'the replaced entry\'s time' : 'another time'}`);
    } finally {
      await server.stop();
    }
  });
}
