'use strict';
// Another writer in the change this instance follows, case by case: no write of ours replaces
// bytes of theirs that this instance has not shown yet (the write is refused as stale instead),
// what they commit reaches reads and watchers, however the watcher and the file system are held
// and whatever listing fails on the way, and their steady stream of operations never fails a
// call of ours.
const { test } = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { startDevServer } = require('../../testing/server/dev_server.js');
const {
  base64, modify, until, instance, streamsOpen, following, forked, serviceText, externalApply, tulvfs,
} = require('./other_writer.js');

const STALE = /^write is stale because the change was updated by another writer$/;

// Our append: refused as stale, or built on the other writer's bytes `theirs`; never on what we
// read before.
async function appendRefusedOrOnTop(server, fs, theirs) {
  try {
    await fs.appendText('/acme/site/f.txt', 'ours\n');
  } catch (e) {
    assert.match(e.message, STALE);
  }
  const held = await serviceText(server, 'f.txt');
  assert.ok(held === theirs || held === `${theirs}ours\n`,
    `the service holds ${JSON.stringify(held)}: the other writer's bytes were replaced unseen`);
}

// A read met the file while the view was being brought up to date.
const DETACHED = /^inode \d+ is stale \(detached\)$/;

// Whatever the moment, once the other writer's commit is shown our append builds on it.
async function appendShowsTheirs(server, fs, theirs) {
  await until(async () => {
    try {
      return (await fs.readText('/acme/site/f.txt')).startsWith(theirs);
    } catch (e) {
      if (!DETACHED.test(e.message)) throw e;
      return false;
    }
  }, 'the other writer\'s commit never reached our reads');
  const before = await fs.readText('/acme/site/f.txt');
  await fs.appendText('/acme/site/f.txt', 'again\n');
  assert.strictEqual(await serviceText(server, 'f.txt'), `${before}again\n`);
}

const unseenOperations = [
  {
    name: 'an operation of another writer that no commit holds yet',
    act: async (server, fs) => {
      await externalApply(server, fs, [modify('f.txt', 'OTHER WRITER\n')]);
      await appendRefusedOrOnTop(server, fs, 'OTHER WRITER\n');
      await server.command({ cmd: 'snapshot', repo: 'site' });
      return 'OTHER WRITER\n';
    },
  },
  {
    name: 'another writer\'s commit the watcher has not brought into the view yet',
    act: async (server, fs) => {
      // The watcher's question about the change is held, so its view stays before the commit.
      await server.command({ cmd: 'park', method: 'GetChange' });
      await externalApply(server, fs, [modify('f.txt', 'OTHER WRITER\n')]);
      await server.command({ cmd: 'snapshot', repo: 'site' });
      await server.command({ cmd: 'wait_parked', method: 'GetChange', count: 1 });
      await appendRefusedOrOnTop(server, fs, 'OTHER WRITER\n');
      await server.command({ cmd: 'release', method: 'GetChange' });
      return 'OTHER WRITER\n';
    },
  },
  {
    name: 'an operation after the commit the view holds',
    act: async (server, fs) => {
      await externalApply(server, fs, [modify('f.txt', 'OTHER WRITER\n')]);
      await server.command({ cmd: 'snapshot', repo: 'site' });
      await until(async () => (await fs.readText('/acme/site/f.txt').catch(() => '')) === 'OTHER WRITER\n',
        'the other writer\'s commit never reached our reads');
      await externalApply(server, fs, [modify('f.txt', 'OTHER WRITER 2\n')]);
      await appendRefusedOrOnTop(server, fs, 'OTHER WRITER 2\n');
      await server.command({ cmd: 'snapshot', repo: 'site' });
      return 'OTHER WRITER 2\n';
    },
  },
];

for (const { name, act } of unseenOperations) {
  test(`no write of ours replaces ${name}`, { timeout: 60000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n', 'g.txt': 'g0\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'base\n');
      const theirs = await act(server, fs);
      await appendShowsTheirs(server, fs, theirs);
    } finally {
      await server.stop();
    }
  });
}

// An instance that follows the head change of site (the one the service's own writer writes to
// when no change is named), with both streams open and `files` read.
async function followingRead(seed, files) {
  const { server, fs } = await following(seed);
  for (const p of files) await fs.readText(`/acme/site/${p}`);
  return { server, fs };
}

// Takes events until every path of `paths` had one (a recursive event for the repository counts
// for all); returns the events taken.
async function eventsFor(watcher, paths) {
  const want = new Set(paths.map((p) => `/acme/site/${p}`));
  const taken = [];
  while (want.size > 0) {
    const e = await watcher.next();
    assert.ok(e, `the watcher ended while ${[...want]} had no event`);
    taken.push(e);
    if (e.recursive && e.path === '/acme/site') want.clear();
    want.delete(e.path);
  }
  return taken;
}

test('an open watcher keeps its file system alive until it is closed', { timeout: 60000 }, async () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: { 'f.txt': 'old\n' } });
  try {
    // Only the watcher is kept: the instance that made it is local to this function.
    const watcher = await (async () => {
      const fs = instance(server);
      await fs.readText('/acme/site/f.txt');
      await streamsOpen(server);
      return fs.watch();
    })();
    for (let i = 0; i < 5; i++) {
      gc();
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await server.command({ cmd: 'apply', repo: 'site', ops: [modify('f.txt', 'new\n')] });
    await server.command({ cmd: 'snapshot', repo: 'site' });
    await eventsFor(watcher, ['f.txt']);
    await watcher.close();
    assert.strictEqual(await watcher.next(), null);
  } finally {
    await server.stop();
  }
});

test('every path another writer\'s commit changed has its event, a mode change included',
  { timeout: 60000 }, async () => {
    const { server, fs } = await followingRead({ 'f.txt': 'f\n', 'g.sh': 'g\n' }, ['f.txt', 'g.sh']);
    try {
      const watcher = fs.watch();
      await externalApply(server, fs, [
        { setMode: { path: 'g.sh', mode: 100755 } },
        modify('f.txt', 'f2\n'),
        { createFile: { path: 'h.txt', data: base64('h\n') } },
      ]);
      await server.command({ cmd: 'snapshot', repo: 'site' });
      const events = await eventsFor(watcher, ['g.sh', 'f.txt', 'h.txt']);
      assert.ok(!events.some((e) => e.path === '/acme/site'), 'a whole-repository event stood in for the paths');
      assert.strictEqual((await fs.stat('/acme/site/g.sh')).mode & 0o111, 0o111);
      await watcher.close();
    } finally {
      await server.stop();
    }
  });

test('a new instance starts at its bookmark\'s commit and catches up with the change it names',
  { timeout: 60000 }, async () => {
    const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: { 'a.txt': 'a\n' } });
    try {
      const names = ['n0.txt', 'n1.txt', 'n2.txt'];
      for (const n of names) {
        await server.command({ cmd: 'apply', repo: 'site', ops: [{ createFile: { path: n, data: base64(n) } }] });
        await server.command({ cmd: 'snapshot', repo: 'site' });
      }
      // The evolution-log watcher is held until the first listing is read: once it runs, the
      // first lookup may already find the view brought up to date.
      await server.command({ cmd: 'park', method: 'WatchEvoLog' });
      const fs = instance(server);
      // The bookmark still names the seed's commit.
      assert.deepStrictEqual(await fs.readdir('/acme/site'), ['a.txt']);
      const watcher = fs.watch();
      assert.ok((await server.command({ cmd: 'wait_parked', method: 'WatchEvoLog', count: 1 })).reached);
      await server.command({ cmd: 'release', method: 'WatchEvoLog' });
      await until(async () => (await fs.readdir('/acme/site')).length === 1 + names.length,
        'the instance never caught up with the change its bookmark names');
      assert.deepStrictEqual((await fs.readdir('/acme/site')).sort(), ['a.txt', ...names]);
      // Whatever of the catch-up came after `watch()` was reported for the repository or by its
      // paths; a new commit afterwards is reported by its path.
      await externalApply(server, fs, [modify('a.txt', 'a2\n')]);
      await server.command({ cmd: 'snapshot', repo: 'site' });
      const reported = ['a.txt', ...names].map((n) => `/acme/site/${n}`);
      for (const e of await eventsFor(watcher, ['a.txt'])) {
        assert.ok(reported.includes(e.path) || (e.path === '/acme/site' && e.recursive), JSON.stringify(e));
      }
      await watcher.close();
    } finally {
      await server.stop();
    }
  });

test('a name another writer made and removed again leaves the listing once the removal is committed',
  { timeout: 60000 }, async () => {
    const { server, fs } = await forked({ 'd/seed.txt': 's\n', 'other.txt': 'o\n' });
    try {
      await fs.writeText('/acme/site/d/mine.txt', 'm\n');
      assert.deepStrictEqual((await fs.readdir('/acme/site/d')).sort(), ['mine.txt', 'seed.txt']);
      // The commit that makes n.txt reaches the view only once the removal after it has come
      // too: what n.txt names changed with that commit, yet the removal is not in it.
      await server.command({ cmd: 'park', method: 'GetChange' });
      await externalApply(server, fs, [{ createFile: { path: 'd/n.txt', data: base64('n\n') } }]);
      await server.command({ cmd: 'snapshot', repo: 'site' });
      await server.command({ cmd: 'wait_parked', method: 'GetChange', count: 1 });
      await externalApply(server, fs, [{ deletePath: { path: 'd/n.txt' } }]);
      await server.command({ cmd: 'release', method: 'GetChange' });
      await until(async () => (await fs.readdir('/acme/site/d')).includes('n.txt'),
        'the commit that made n.txt never reached the listing');
      // A name looked up in the directory keeps it loaded from here on.
      assert.strictEqual(await fs.readText('/acme/site/d/seed.txt'), 's\n');
      // The removal's commit also changes another path.
      await externalApply(server, fs, [modify('other.txt', 'o2\n')]);
      const { commit } = await server.command({ cmd: 'snapshot', repo: 'site' });
      await until(async () => (await fs.currentChange('site')).commitOid === commit,
        'the instance never reached the removal\'s commit');
      await until(async () => (await fs.readText('/acme/site/other.txt')) === 'o2\n',
        'the removal\'s commit never reached our reads');
      await until(async () => JSON.stringify((await fs.readdir('/acme/site/d')).sort()) === '["mine.txt","seed.txt"]',
        'the listing keeps the name another writer removed');
    } finally {
      await server.stop();
    }
  });

test('the call after a write whose snapshot other writers keep refusing rejects, and a later one repairs the view',
  { timeout: 60000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n' });
    try {
      // Every snapshot of ours is refused as stale for a while, as when other writers' operations
      // keep landing between our look at the change and our snapshot: our write takes effect
      // without one (six refusals), and the repair the next call owes the view is refused too
      // (six more), so that call rejects rather than answer from the view it was to replace.
      await server.command({
        cmd: 'fail', method: 'SnapshotChange', count: 12, code: 'ABORTED',
        message: 'expected_last_op_id does not match current change state',
      });
      await fs.writeText('/acme/site/g.txt', 'mine\n');
      await assert.rejects(fs.readText('/acme/site/f.txt'), { message: STALE });
      await server.command({ cmd: 'clear_faults' });
      assert.strictEqual(await fs.readText('/acme/site/g.txt'), 'mine\n');
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'base\n');
      assert.deepStrictEqual((await fs.readdir('/acme/site')).sort(), ['f.txt', 'forked.txt', 'g.txt']);
      assert.strictEqual(await serviceText(server, 'g.txt'), 'mine\n');
    } finally {
      await server.stop();
    }
  });

test('a removal whose snapshot and repair other writers keep refusing is never answered from the old view',
  { timeout: 60000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n', 'g.txt': 'g\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'base\n');
      await server.command({
        cmd: 'fail', method: 'SnapshotChange', count: 1000, code: 'ABORTED',
        message: 'expected_last_op_id does not match current change state',
      });
      // The removal takes effect at the service; every repair after it stays refused.
      await fs.rm('/acme/site/f.txt');
      assert.strictEqual(await serviceText(server, 'f.txt'), undefined);
      for (let i = 0; i < 3; i++) {
        assert.strictEqual(await fs.exists('/acme/site/f.txt'), false);
        try {
          assert.ok(!(await fs.readdir('/acme/site')).includes('f.txt'), 'the listing shows the removed file');
        } catch (e) {
          assert.match(e.message, STALE);
        }
      }
      await server.command({ cmd: 'clear_faults' });
      assert.deepStrictEqual((await fs.readdir('/acme/site')).sort(), ['forked.txt', 'g.txt']);
      assert.strictEqual(await fs.exists('/acme/site/f.txt'), false);
    } finally {
      await server.stop();
    }
  });

test('a directory another writer emptied leaves the view also when this instance wrote below it before',
  { timeout: 60000 }, async () => {
    const { server, fs } = await forked({
      'd/seed.txt': 's\n', 'e/seed.txt': 's\n', 'other.txt': 'o\n',
    });
    try {
      await fs.writeText('/acme/site/d/mine.txt', 'm\n');
      await fs.writeText('/acme/site/d/deep/er/mine.txt', 'm\n');
      assert.deepStrictEqual((await fs.readdir('/acme/site')).sort(), ['d', 'e', 'forked.txt', 'other.txt']);
      await externalApply(server, fs, [
        { deletePath: { path: 'd/seed.txt' } }, { deletePath: { path: 'd/mine.txt' } },
        { deletePath: { path: 'd/deep/er/mine.txt' } }, { deletePath: { path: 'e/seed.txt' } },
      ]);
      const { commit } = await server.command({ cmd: 'snapshot', repo: 'site' });
      await until(async () => (await fs.currentChange('site')).commitOid === commit,
        'the instance never reached the other writer\'s commit');
      // The sibling emptied the same way is gone, and so is ours.
      await until(async () => !(await fs.readdir('/acme/site')).includes('e'),
        'the other writer\'s commit never reached the listing');
      assert.deepStrictEqual((await fs.readdir('/acme/site')).sort(), ['forked.txt', 'other.txt']);
      await assert.rejects(fs.stat('/acme/site/d'), /not found/);
      assert.strictEqual(await fs.exists('/acme/site/d/deep'), false);
    } finally {
      await server.stop();
    }
  });

// A directory this instance emptied stays here as its own; once the service holds it again
// (another writer's file, or one we moved in) it is the service's, and goes when emptied there.
const refilledDirs = [
  {
    name: 'emptied by our rm, filled by another writer',
    empty: (fs) => fs.rm('/acme/site/d/seed.txt', false, false),
    fill: (server, fs) => externalApply(server, fs, [{ createFile: { path: 'd/x.txt', data: 'eA==' } }]),
    filled: 'd/x.txt',
  },
  {
    name: 'emptied by our mv, filled by another writer',
    empty: (fs) => fs.mv('/acme/site/d/seed.txt', '/acme/site/moved.txt'),
    fill: (server, fs) => externalApply(server, fs, [{ createFile: { path: 'd/x.txt', data: 'eA==' } }]),
    filled: 'd/x.txt',
  },
  {
    name: 'emptied by our rm, filled by our own mv',
    empty: (fs) => fs.rm('/acme/site/d/seed.txt', false, false),
    fill: (server, fs) => fs.mv('/acme/site/other.txt', '/acme/site/d/other.txt'),
    filled: 'd/other.txt',
  },
];

for (const c of refilledDirs) {
  test(`a directory another writer emptied leaves the view after it was ${c.name}`,
    { timeout: 60000 }, async () => {
      const { server, fs } = await forked({ 'd/seed.txt': 's\n', 'other.txt': 'o\n' });
      try {
        await fs.mkdir('/acme/site/mine', false);
        await c.empty(fs);
        await c.fill(server, fs);
        const { commit: filledAt } = await server.command({ cmd: 'snapshot', repo: 'site' });
        await until(async () => (await fs.currentChange('site')).commitOid === filledAt,
          'the instance never reached the commit that filled the directory');
        await until(async () => (await fs.readdir('/acme/site/d')).join() === c.filled.slice(2),
          'the filled directory never listed its file');
        await externalApply(server, fs, [{ deletePath: { path: c.filled } }]);
        const { commit } = await server.command({ cmd: 'snapshot', repo: 'site' });
        await until(async () => (await fs.currentChange('site')).commitOid === commit,
          'the instance never reached the commit that emptied the directory');
        await until(async () => !(await fs.readdir('/acme/site')).includes('d'),
          'the directory emptied at the service stays in the listing');
        await assert.rejects(fs.stat('/acme/site/d'), /not found/);
        // A directory made here and never sent is this machine's own, and stays.
        assert.ok((await fs.readdir('/acme/site')).includes('mine'));
      } finally {
        await server.stop();
      }
    });
}

test('an operation whose trees cannot be listed when a commit that may hold it comes waits for the next one',
  { timeout: 60000 }, async () => {
    const seed = { 'docs/guide.md': 'guide\n', 'docs/other.md': 'other\n', 'README.md': 'readme\n' };
    const { server, fs } = await following(seed);
    try {
      assert.strictEqual(await fs.readText('/acme/site/docs/guide.md'), 'guide\n');
      const watcher = fs.watch();
      await externalApply(server, fs, [modify('docs/other.md', 'other 2\n')]);
      // The watcher's question about the change is held while guide.md's operation comes: the
      // commit may or may not hold it, and no tree can be listed to tell.
      await server.command({ cmd: 'park', method: 'GetChange' });
      await server.command({ cmd: 'snapshot', repo: 'site' });
      await server.command({ cmd: 'wait_parked', method: 'GetChange', count: 1 });
      await externalApply(server, fs, [modify('docs/guide.md', 'guide 2\n')]);
      await server.command({ cmd: 'fail', method: 'ListTree', count: 1000, code: 'PERMISSION_DENIED' });
      await server.command({ cmd: 'release', method: 'GetChange' });
      await eventsFor(watcher, ['docs/other.md']);
      await server.command({ cmd: 'clear_faults' });
      // A listing the watcher began while the refusals stood may still be answering: a read that
      // joins it is refused too, and the next one lists afresh.
      let text;
      for (let i = 0; ; i++) {
        try {
          text = await fs.readText('/acme/site/docs/guide.md');
          break;
        } catch (e) {
          if (i >= 20 || !/^list_tree on .*permission/i.test(e.message)) throw e;
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      }
      assert.strictEqual(text, 'guide\n');
      await externalApply(server, fs, [modify('README.md', 'readme 2\n')]);
      await server.command({ cmd: 'snapshot', repo: 'site' });
      // Published together after the view caught up, README.md first.
      await eventsFor(watcher, ['README.md']);
      assert.strictEqual(await fs.readText('/acme/site/docs/guide.md'), 'guide 2\n');
      await eventsFor(watcher, ['docs/guide.md']);
      await watcher.close();
    } finally {
      await server.stop();
    }
  });

// Another writer's operation applied to the change and not yet in any commit, before this instance
// takes the change up (`take` is given the change's id). Our append must build on their bytes or
// be refused; it never replaces them.
const changesTakenUp = [
  {
    name: 'a new instance that edits the change',
    take: async (server, changeId) => {
      const fs = instance(server);
      await fs.editChange('site', null, changeId);
      return fs;
    },
  },
  {
    name: 'an instance that edits the change it already follows',
    take: async (server, changeId, fs) => {
      await fs.editChange('site', null, changeId);
      return fs;
    },
  },
];

for (const { name, take } of changesTakenUp) {
  test(`${name} never writes over another writer's operation that no commit holds`, { timeout: 60000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n' });
    try {
      const { changeId } = await fs.currentChange('site');
      await externalApply(server, fs, [modify('f.txt', 'OTHER\n')]);
      const taker = await take(server, changeId, fs);
      for (let i = 1; i <= 2; i++) {
        try {
          await taker.appendText('/acme/site/f.txt', `B line ${i}\n`);
        } catch (e) {
          assert.match(e.message, STALE);
        }
      }
      const held = await serviceText(server, 'f.txt');
      assert.ok(held.startsWith('OTHER\n'), `the service holds ${JSON.stringify(held)}: the other writer's line is gone`);
      assert.strictEqual(await taker.readText('/acme/site/f.txt'), held);
    } finally {
      await server.stop();
    }
  });
}

test('with the change-operation stream ended for good our writes never replace another writer\'s bytes',
  { timeout: 60000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'base\n');
      await server.command({ cmd: 'end_streams', method: 'WatchChangeOps', code: 'PERMISSION_DENIED' });
      await server.command({ cmd: 'apply', repo: 'site', ops: [modify('f.txt', 'OTHER\n')] });
      for (let i = 1; i <= 2; i++) {
        try {
          await fs.appendText('/acme/site/f.txt', `B line ${i}\n`);
        } catch (e) {
          assert.match(e.message, STALE);
        }
      }
      const held = await serviceText(server, 'f.txt');
      assert.ok(held.startsWith('OTHER\n'), `the service holds ${JSON.stringify(held)}: the other writer's line is gone`);
    } finally {
      await server.stop();
    }
  });

// Another writer's commit that leaves f.txt as it was, or whose operation is too large to keep
// path by path, or whose operation's record is lost before the commit (a new generation of
// watchers, an evolution-log stream ended for good): once the view holds the commit, f.txt is
// ours to write again, at the first attempt, although no tree shows that the commit holds the
// operation.
const commitsThatChangeNothingAtThePath = [
  { name: 'the same bytes written again', ops: () => [modify('f.txt', 'base\n')] },
  { name: 'a change and its undo', ops: () => [modify('f.txt', 'x\n'), modify('f.txt', 'base\n')], separately: true },
  { name: 'a mode set to what it is', ops: () => [{ setMode: { path: 'f.txt', mode: 100644 } }] },
  {
    name: 'an operation of more than 4096 paths',
    ops: () => [
      modify('f.txt', 'base\n'),
      ...Array.from({ length: 4100 }, (_, i) => ({ createFile: { path: `many/${i}.txt`, data: base64('m') } })),
    ],
  },
  {
    name: 'the same bytes, after editChange to the change already followed',
    ops: () => [modify('f.txt', 'base\n')],
    before: async (server, fs) => fs.editChange('site', null, (await fs.currentChange('site')).changeId),
  },
  {
    name: 'the same bytes, after the evolution-log stream ended for good',
    ops: () => [modify('f.txt', 'base\n')],
    before: (server) => server.command({ cmd: 'end_streams', method: 'WatchEvoLog', code: 'NOT_FOUND' }),
    // With no evolution-log stream the current change names the commit before the view holds
    // it: a write in between may be refused (doing nothing), never one after.
    settles: true,
  },
];

for (const { name, ops, separately, before, settles } of commitsThatChangeNothingAtThePath) {
  test(`a path stays writable after another writer's commit of ${name}`, { timeout: 90000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'base\n');
      for (const batch of separately ? ops().map((op) => [op]) : [ops()]) {
        await externalApply(server, fs, batch);
      }
      if (before) await before(server, fs);
      const { commit } = await server.command({ cmd: 'snapshot', repo: 'site' });
      await until(async () => (await fs.currentChange('site')).commitOid === commit,
        'the instance never reached the other writer\'s commit');
      if (settles) {
        await until(() => fs.appendText('/acme/site/f.txt', 'ours\n').then(() => true, (e) => {
          if (!/stale/.test(e.message)) throw e;
          return false;
        }), 'the path stayed refused after the view held the commit');
      } else {
        await fs.appendText('/acme/site/f.txt', 'ours\n');
      }
      assert.strictEqual(await serviceText(server, 'f.txt'), 'base\nours\n');
    } finally {
      await server.stop();
    }
  });
}

// Every call that changes a path proves itself as a content write does: another writer's commit
// that left what the call was built on as shown (the same bytes written again, a name made and
// removed) refuses none of them. `expect` checks the service's files and modes afterwards.
// A move from and onto a path another writer's commit touched, each leaving it as shown.
const mvRows = [
  {
    name: 'mv from the path',
    ops: () => [modify('f.txt', 'base\n')],
    act: (fs) => fs.mv('/acme/site/f.txt', '/acme/site/g.txt'),
    expect: ({ files }) => assert.deepStrictEqual([files['f.txt'], files['g.txt']], [undefined, 'base\n']),
  },
  {
    name: 'mv onto the path',
    ops: () => [modify('f.txt', 'base\n')],
    act: (fs) => fs.mv('/acme/site/h.txt', '/acme/site/f.txt'),
    expect: ({ files }) => assert.deepStrictEqual([files['f.txt'], files['h.txt']], ['h\n', undefined]),
  },
];

const callsOnPathsTheCommitLeftAsTheyWere = [
  {
    name: 'rm',
    ops: () => [modify('f.txt', 'base\n')],
    act: (fs) => fs.rm('/acme/site/f.txt'),
    expect: ({ files }) => assert.strictEqual(files['f.txt'], undefined),
  },
  ...mvRows,
  {
    name: 'symlink',
    ops: () => [{ createFile: { path: 'l', data: base64('x\n') } }, { deletePath: { path: 'l' } }],
    separately: true,
    act: (fs) => fs.symlink('f.txt', '/acme/site/l'),
    expect: ({ files, modes }) => assert.deepStrictEqual([files.l, modes.l], ['f.txt', 120000]),
  },
  {
    name: 'writeText of a new file',
    ops: () => [{ createFile: { path: 'n.txt', data: base64('theirs\n') } }, { deletePath: { path: 'n.txt' } }],
    separately: true,
    act: (fs) => fs.writeText('/acme/site/n.txt', 'ours\n'),
    expect: ({ files }) => assert.strictEqual(files['n.txt'], 'ours\n'),
  },
  {
    name: 'chmod',
    ops: () => [modify('f.txt', 'base\n')],
    act: (fs) => fs.chmod('/acme/site/f.txt', 0o755),
    expect: ({ files, modes }) => assert.deepStrictEqual([files['f.txt'], modes['f.txt']], ['base\n', 100755]),
  },
];

for (const { name, ops, separately, act, expect } of callsOnPathsTheCommitLeftAsTheyWere) {
  test(`${name} is not refused after another writer's commit that left its paths as shown`, { timeout: 90000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n', 'h.txt': 'h\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'base\n');
      assert.strictEqual(await fs.readText('/acme/site/h.txt'), 'h\n');
      for (const batch of separately ? ops().map((op) => [op]) : [ops()]) {
        await externalApply(server, fs, batch);
      }
      const { commit } = await server.command({ cmd: 'snapshot', repo: 'site' });
      await until(async () => (await fs.currentChange('site')).commitOid === commit,
        'the instance never reached the other writer\'s commit');
      await act(fs);
      expect(await server.command({ cmd: 'get_change', repo: 'site' }));
    } finally {
      await server.stop();
    }
  });
}

// Another writer's operation, in no commit yet, changed what the call was built on: the call is
// refused, and the service keeps their bytes. A mode change sends the mode alone, so it is built
// on the file's mode, not its bytes.
const theirContent = { op: modify('f.txt', 'OTHER\n'), held: ['OTHER\n', 100644] };
const callsOnPathsAnotherWriterChanged = [
  { name: 'rm', act: (fs) => fs.rm('/acme/site/f.txt') },
  { name: 'mv from the path', act: (fs) => fs.mv('/acme/site/f.txt', '/acme/site/g.txt') },
  { name: 'mv onto the path', act: (fs) => fs.mv('/acme/site/h.txt', '/acme/site/f.txt') },
  {
    name: 'chmod',
    theirs: { op: { setMode: { path: 'f.txt', mode: 100755 } }, held: ['base\n', 100755] },
    act: (fs) => fs.chmod('/acme/site/f.txt', 0o644),
  },
];

for (const { name, act, theirs = theirContent } of callsOnPathsAnotherWriterChanged) {
  test(`${name} is refused unsent when another writer changed its path`, { timeout: 60000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n', 'h.txt': 'h\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'base\n');
      assert.strictEqual(await fs.readText('/acme/site/h.txt'), 'h\n');
      await externalApply(server, fs, [theirs.op]);
      await assert.rejects(act(fs), { message: STALE });
      const { files, modes } = await server.command({ cmd: 'get_change', repo: 'site' });
      assert.deepStrictEqual([files['f.txt'], modes['f.txt'], files['g.txt'], files['h.txt']],
        [...theirs.held, undefined, 'h\n']);
    } finally {
      await server.stop();
    }
  });
}

// Another writer's new content, in no commit yet: the mode is set on top of it.
test('chmod is sent on top of another writer\'s new content', { timeout: 60000 }, async () => {
  const { server, fs } = await forked({ 'f.txt': 'base\n' });
  try {
    assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'base\n');
    await externalApply(server, fs, [modify('f.txt', 'OTHER\n')]);
    await fs.chmod('/acme/site/f.txt', 0o755);
    const { files, modes } = await server.command({ cmd: 'get_change', repo: 'site' });
    assert.deepStrictEqual([files['f.txt'], modes['f.txt']], ['OTHER\n', 100755]);
    assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'OTHER\n');
    assert.strictEqual((await fs.stat('/acme/site/f.txt')).mode & 0o777, 0o755);
  } finally {
    await server.stop();
  }
});

test('symlink is refused unsent where another writer made a file the view does not show',
  { timeout: 60000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n' });
    try {
      await fs.readdir('/acme/site');
      await externalApply(server, fs, [{ createFile: { path: 'l', data: base64('theirs\n') } }]);
      await assert.rejects(fs.symlink('f.txt', '/acme/site/l'), { message: STALE });
      const { files, modes } = await server.command({ cmd: 'get_change', repo: 'site' });
      assert.deepStrictEqual([files.l, modes.l], ['theirs\n', 100644]);
    } finally {
      await server.stop();
    }
  });

// Links and moves look for marks before they take the write handle: another writer's operation
// recorded in between (held there by the hook) refuses the send, and the call proves what it was
// built on, as it would have before, instead of being refused.
const callsMarkedJustBeforeTheirSend = [
  {
    name: 'symlink',
    ops: () => [{ createFile: { path: 'l', data: base64('x\n') } }, { deletePath: { path: 'l' } }],
    separately: true,
    act: (fs) => fs.symlink('f.txt', '/acme/site/l'),
    expect: ({ files, modes }) => assert.deepStrictEqual([files.l, modes.l], ['f.txt', 120000]),
  },
  ...mvRows,
];

for (const { name, ops, separately, act, expect } of callsMarkedJustBeforeTheirSend) {
  test(`${name} whose paths another writer marks just before the send, leaving them as shown, resolves`,
    { timeout: 90000 }, async () => {
      const { server, fs } = await forked({ 'f.txt': 'base\n', 'h.txt': 'h\n' });
      try {
        assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'base\n');
        assert.strictEqual(await fs.readText('/acme/site/h.txt'), 'h\n');
        tulvfs.holdNextWrite(fs);
        const held = tulvfs.writesHeld();
        const call = act(fs);
        const outcome = call.then(() => null, (e) => e);
        await until(() => tulvfs.writesHeld() > held, 'the call never reached its send');
        for (const batch of separately ? ops().map((op) => [op]) : [ops()]) {
          await externalApply(server, fs, batch);
        }
        tulvfs.releaseWrite();
        const failed = await outcome;
        assert.strictEqual(failed, null, `the call was refused: ${failed && failed.message}`);
        expect(await server.command({ cmd: 'get_change', repo: 'site' }));
      } finally {
        tulvfs.releaseWrite();
        await server.stop();
      }
    });
}

// The next event, or null when none comes within `ms`.
async function nextWithin(watcher, pending, ms) {
  const timer = new Promise((resolve) => setTimeout(() => resolve(null), ms));
  const got = await Promise.race([pending.current, timer]);
  if (got !== null) pending.current = watcher.next();
  return got;
}

test('operations whose paths come after their commit are published only once the view holds them',
  { timeout: 60000 }, async () => {
    const { server, fs } = await following({ 'x.txt': 'v0\n', 'm/0.txt': '0' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/x.txt'), 'v0\n');
      assert.deepStrictEqual(await fs.readdir('/acme/site/m'), ['0.txt']);
      const watcher = fs.watch();
      const pending = { current: watcher.next() };
      // The change-operation stream reconnects: both operations arrive after the commit of the
      // first was processed, on the same path x.txt.
      await server.command({ cmd: 'end_streams', method: 'WatchChangeOps', code: 'UNAVAILABLE' });
      await server.command({ cmd: 'apply', repo: 'site', ops: [modify('x.txt', 'v1\n'), { createFile: { path: 'm/1.txt', data: base64('1') } }] });
      await server.command({ cmd: 'snapshot', repo: 'site' });
      const b = await server.command({ cmd: 'apply', repo: 'site', ops: [modify('x.txt', 'v2\n'), { createFile: { path: 'm/2.txt', data: base64('2') } }] });
      await until(() => tulvfs.recordedOpId(fs, 'site') >= b.last_op_id, 'the change watcher never recorded the second operation');
      // Every event delivered shows its operation's bytes.
      const check = async (e) => {
        if (e.path === '/acme/site/m/2.txt') {
          assert.strictEqual(await fs.readText('/acme/site/m/2.txt'), '2', 'm/2.txt announced before the view holds it');
        }
        if (e.path === '/acme/site/m/1.txt') assert.strictEqual(await fs.readText('/acme/site/m/1.txt'), '1');
      };
      for (let e; (e = await nextWithin(watcher, pending, 1500)) !== null;) await check(e);
      await server.command({ cmd: 'snapshot', repo: 'site' });
      await until(async () => (await fs.readText('/acme/site/x.txt')) === 'v2\n', 'the second commit never reached our reads');
      for (let e; (e = await nextWithin(watcher, pending, 500)) !== null;) await check(e);
      assert.deepStrictEqual((await fs.readdir('/acme/site/m')).sort(), ['0.txt', '1.txt', '2.txt']);
      await watcher.close();
    } finally {
      await server.stop();
    }
  });

// A loaded directory (d1) may be evicted while the view is brought to a commit, with a directory
// below it (d1/e) still loaded under its number: that one still shows the commit's bytes, and
// our append is refused or builds on them, also when a later commit changes only d1.
test('a commit below a directory whose listing another commit changes reaches reads and writes',
  { timeout: 60000 }, async () => {
    const { server, fs } = await forked({ 'd1/s1.txt': 's1\n', 'd1/e/s2.txt': 's2\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/d1/e/s2.txt'), 's2\n');
      await server.command({ cmd: 'apply', repo: 'site', ops: [modify('d1/e/s2.txt', 'THEIRS\n')] });
      await server.command({ cmd: 'snapshot', repo: 'site' });
      await server.command({ cmd: 'apply', repo: 'site', ops: [{ createFile: { path: 'd1/x.txt', data: base64('x\n') } }] });
      await server.command({ cmd: 'snapshot', repo: 'site' });
      for (let attempt = 0; ; attempt++) {
        try {
          await fs.appendText('/acme/site/d1/e/s2.txt', 'ours\n');
          break;
        } catch (e) {
          assert.match(e.message, STALE);
          assert.ok(attempt < 20, 'our append stays refused as stale');
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      }
      assert.strictEqual(await serviceText(server, 'd1/e/s2.txt'), 'THEIRS\nours\n');
      assert.strictEqual(await fs.readText('/acme/site/d1/e/s2.txt'), 'THEIRS\nours\n');
    } finally {
      await server.stop();
    }
  });

test('while ApplyOps is unreachable, the write-back of kept content leaves room for another writer\'s commit',
  { timeout: 120000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n', 'other.txt': 'o1\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/other.txt'), 'o1\n');
      await server.command({ cmd: 'fail', method: 'ApplyOps', count: 100000, code: 'UNAVAILABLE', message: 'down' });
      // The call's own retries end; its content stays for the write-back, which tries again.
      await assert.rejects(fs.writeText('/acme/site/f.txt', 'kept\n'));
      assert.strictEqual(await fs.readText('/acme/site/f.txt'), 'kept\n');
      const calls = async () => (await server.command({ cmd: 'counters', method: 'ApplyOps' })).calls;
      const byTheCall = await calls();
      await until(async () => (await calls()) > byTheCall, 'the write-back never tried again');
      await server.command({ cmd: 'apply', repo: 'site', ops: [modify('other.txt', 'o2\n')] });
      await server.command({ cmd: 'snapshot', repo: 'site' });
      // Shown after a moment, not once the write-back gives up its tries.
      const deadline = Date.now() + 15000;
      while ((await fs.readText('/acme/site/other.txt')) !== 'o2\n') {
        assert.ok(Date.now() < deadline, 'another writer\'s commit was not shown while the write-back retried');
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      await server.command({ cmd: 'clear_faults' });
      await until(async () => (await serviceText(server, 'f.txt')) === 'kept\n',
        'the kept content never reached the service');
    } finally {
      await server.stop();
    }
  });

test('while ApplyOps is unreachable, awaited writes wait for each other no longer than one try, and another writer\'s commit shows meanwhile',
  { timeout: 180000 }, async () => {
    const { server, fs } = await forked({ 'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n', 'other.txt': 'o1\n' });
    try {
      assert.strictEqual(await fs.readText('/acme/site/other.txt'), 'o1\n');
      await server.command({ cmd: 'fail', method: 'ApplyOps', count: 100000, code: 'UNAVAILABLE', message: 'down' });
      const started = Date.now();
      const names = ['a', 'b', 'c'];
      const ended = {};
      const writes = names.map((n) => fs.writeText(`/acme/site/${n}.txt`, `${n} kept\n`).then(
        () => assert.fail(`${n}.txt was written while ApplyOps was down`),
        (e) => { ended[n] = Date.now() - started; return e; }));
      await server.command({ cmd: 'apply', repo: 'site', ops: [modify('other.txt', 'o2\n')] });
      await server.command({ cmd: 'snapshot', repo: 'site' });
      // Shown after a moment, not once the writes give up their tries one after another.
      const deadline = Date.now() + 15000;
      while ((await fs.readText('/acme/site/other.txt')) !== 'o2\n') {
        assert.ok(Date.now() < deadline, 'another writer\'s commit was not shown while our writes retried');
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.strictEqual(Object.keys(ended).length, 0, 'a write ended before its tries were over');
      for (const e of await Promise.all(writes)) assert.match(e.message, /down|unknown/);
      // No wait of a call ends more than 30 s after the call began (plus one try and the turn).
      for (const n of names) assert.ok(ended[n] < 40000, `${n}.txt's write ended after ${ended[n]} ms`);
      await server.command({ cmd: 'clear_faults' });
      for (const n of names) {
        await until(async () => (await serviceText(server, `${n}.txt`)) === `${n} kept\n`,
          `${n}.txt's kept content never reached the service`);
      }
      assert.strictEqual(await serviceText(server, 'other.txt'), 'o2\n');
    } finally {
      await server.stop();
    }
  });

test('a mode the view already shows is still sent while another writer\'s operation on the path is not shown',
  { timeout: 60000 }, async () => {
    const { server, fs } = await forked({ 'f.txt': 'base\n' });
    try {
      const { changeId } = await fs.currentChange('site');
      await externalApply(server, fs, [{ setMode: { path: 'f.txt', mode: 100755 } }]);
      let resolved = true;
      try {
        await fs.chmod('/acme/site/f.txt', 0o644);
      } catch (e) {
        assert.match(e.message, STALE);
        resolved = false;
      }
      await server.command({ cmd: 'snapshot', repo: 'site' });
      const fresh = instance(server);
      await fresh.editChange('site', null, changeId);
      const held = (await fresh.stat('/acme/site/f.txt')).mode & 0o777;
      assert.strictEqual(held, resolved ? 0o644 : 0o755,
        `chmod ${resolved ? 'resolved' : 'rejected'} and the service holds ${held.toString(8)}`);
    } finally {
      await server.stop();
    }
  });
