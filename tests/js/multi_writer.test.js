'use strict';
// Three writers in one change at the same time: this instance, a second instance that follows the
// change (switched to it with editChange), and another writer that applies operations through
// the test service and commits them. Each owns its own files, spread over a few directories that
// both instances listed first, and writes, appends, removes and renames them in rounds. Meanwhile
// each instance reads the other writers' files and lists the directories: such a read may miss a
// file that is being moved or removed, but never fails inside the file system. At each quiet
// point (every writer done with its round, the change committed, both instances at its commit)
// the service holds each owner's last write, and within 2 s of quiet every path and listing reads
// through each instance what the service holds.
//
// Seeded and bounded; the seed is printed first and a failure names it. The mix holds new files,
// rewrites (empty ones too), appends, removals and moves; the other writer sometimes applies two
// operations before it commits them together, commits late or while an instance's snapshot is
// held at the service, and has an instance's write refused once as stale (the instance makes it
// again). Short by default (for `npm test`); a few hundred
// rounds per delay with MULTI_WRITER_LONG=1. Another seed, other delays, another bound for the
// views (ms after quiet), the instances' warnings on standard error:
//   MULTI_WRITER_LONG=1 MULTI_WRITER_SEED=7 MULTI_WRITER_DELAYS=0,5 MULTI_WRITER_CONVERGE_MS=2000 \
//     MULTI_WRITER_LOG=warn node --test tests/js/multi_writer.test.js
const { test } = require('node:test');
const assert = require('node:assert');
const posix = require('node:path').posix;
const { startDevServer } = require('../../testing/server/dev_server.js');
const { Rng } = require('./stress_model.js');
const { TulvFileSystem } = require('../..');

const ROOT = '/acme/site';
const DIRS = ['d0', 'd1', 'd2'];
const OPS_PER_ROUND = 6;
const WRITERS = 5;
const LONG = process.env.MULTI_WRITER_LONG === '1';
const OPS = Number(process.env.MULTI_WRITER_OPS ?? (LONG ? 300 : 10) * WRITERS * OPS_PER_ROUND);
const SEED = Number(process.env.MULTI_WRITER_SEED ?? (LONG ? Date.now() % 2 ** 31 : 20261213));
// One run for each delay (ms) the service puts on every call; a delay widens the windows
// between a write and its commit.
const DELAYS = (process.env.MULTI_WRITER_DELAYS ?? '0,2,8,20').split(',').map(Number);
// Far above what a watcher takes to act on a commit, even behind the service's delay: an
// instance still behind then stays behind.
const PATIENCE_MS = 15000;
// Every read shows the service's bytes within 2 s of quiet; the default leaves a loaded machine
// a second more.
const CONVERGE_MS = Number(process.env.MULTI_WRITER_CONVERGE_MS ?? 3000);

const abs = (rel) => `${ROOT}/${rel}`;
const base64 = (bytes) => Buffer.from(bytes).toString('base64');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A write refused because another writer moved the change on (or a reset detached what the call
// held) leaves nothing half done that the writer does not repair; anything else is a fault.
const REFUSED = [
  /^write is stale because the change was updated by another writer$/,
  /^inode \d+ is stale \(detached\)$/,
  /expected_last_op_id does not match current change state/,
];
const refused = (e) => REFUSED.some((re) => re.test(e.message));
// A read of another writer's file may meet it moved or removed, locally or at the service.
const MISSED = [/^path not found: /, /' not found in inode \d+$/, /^inode \d+ is stale \(detached\)$/];

async function serviceState(server, change) {
  const answer = await server.command({ cmd: 'get_change', repo: 'site', change });
  const files = new Map();
  for (const [p, v] of Object.entries(answer.files)) {
    files.set(p, typeof v === 'string' ? Buffer.from(v) : Buffer.from(v.base64, 'base64'));
  }
  return { commit: answer.commit, files };
}

// One writer's files (path -> bytes) and its choice of the next operation.
class Writer {
  constructor(name, owner, rng) {
    this.name = name;
    this.owner = owner;
    this.rng = rng;
    this.files = new Map();
    this.counter = 0;
  }

  fresh() {
    return `${this.rng.pick(DIRS)}/${this.name}${this.counter++}.txt`;
  }

  content(op) {
    if (op === 'empty') return Buffer.alloc(0);
    return Buffer.from(`${this.name}:${this.counter++}:${'x'.repeat(this.rng.int(300))}\n`);
  }

  next() {
    const op = this.files.size < 3 ? 'create'
      : this.rng.weighted({ create: 2, overwrite: 3, empty: 1, append: 3, remove: 2, rename: 2 });
    const p = op === 'create' ? this.fresh() : this.rng.pick([...this.files.keys()]);
    return { op, p };
  }
}

// A writer through a file system instance: refused calls are made again until they succeed,
// an append refused is repaired by writing what it should have made.
async function instanceStep(w, fs, server, change) {
  const { op, p } = w.next();
  const again = async (what, call) => {
    for (let attempt = 0; ; attempt++) {
      try {
        return await call(attempt);
      } catch (e) {
        if (!refused(e) || attempt === 30) throw new Error(`${w.name} ${what}: ${e.message}`);
      }
    }
  };
  if (op === 'create' || op === 'overwrite' || op === 'empty') {
    const data = w.content(op);
    await again(`${op} ${p}`, () => fs.writeBytes(abs(p), data));
    w.files.set(p, data);
  } else if (op === 'append') {
    const whole = Buffer.concat([w.files.get(p), w.content()]);
    const tail = whole.subarray(w.files.get(p).length);
    await again(`append ${p}`, (attempt) => attempt === 0
      ? fs.appendBytes(abs(p), tail) : fs.writeBytes(abs(p), whole));
    w.files.set(p, whole);
  } else if (op === 'remove') {
    await again(`rm ${p}`, () => fs.rm(abs(p), false, true));
    w.files.delete(p);
  } else {
    const to = w.fresh();
    const data = w.files.get(p);
    await again(`mv ${p} ${to}`, async (attempt) => {
      if (attempt > 0) {
        // A refused move may still have reached the service before its refusal.
        const { files } = await serviceState(server, change);
        if (files.get(to)?.equals(data) && !files.has(p)) return;
      }
      await fs.mv(abs(p), abs(to));
    });
    w.files.delete(p);
    w.files.set(to, data);
  }
}

// The other writer: operations on the change through the service, now and then committed, now
// and then two of them in one commit. Its commit may come late (after the instances went on
// writing for a moment) or while an instance's SnapshotChange is held at the service, and now
// and then it has the service refuse the next write of an instance as stale, which the instance
// makes again.
// How often the cases of the mix came up, printed at the end.
const mixCounts = { heldSnapshots: 0, refusedOnce: 0, lateCommits: 0 };
async function externalStep(w, server, change) {
  const held = w.rng.chance(0.15);
  if (held) {
    await server.command({ cmd: 'park', method: 'SnapshotChange', count: 1 });
    const r = await server.command({ cmd: 'wait_parked', method: 'SnapshotChange', count: 1, timeout_ms: 2000 });
    if (r.reached) mixCounts.heldSnapshots += 1;
  }
  await externalOp(w, server, change);
  if (w.files.size >= 3 && w.rng.chance(0.3)) await externalOp(w, server, change);
  w.uncommitted = !held && !w.rng.chance(0.6);
  if (!w.uncommitted) {
    if (w.rng.chance(0.3)) {
      mixCounts.lateCommits += 1;
      await sleep(1 + w.rng.int(30));
    }
    await server.command({ cmd: 'snapshot', repo: 'site', change });
  }
  if (held) {
    // Releases the held snapshot, drops the step if no instance took it, and waits until the
    // released call has gone on, so that the next wait counts only a call held anew.
    await server.command({ cmd: 'clear_faults' });
    for (let i = 0; (await server.command({ cmd: 'parked', method: 'SnapshotChange' })).parked > 0; i++) {
      assert.ok(i < 2000, 'a released snapshot stays held');
      await sleep(5);
    }
  }
  if (w.rng.chance(0.15)) {
    mixCounts.refusedOnce += 1;
    await server.command({
      cmd: 'fail', method: 'ApplyOps', count: 1, code: 'ABORTED',
      message: 'expected_last_op_id does not match current change state',
    });
  }
}

async function externalOp(w, server, change) {
  const { op, p } = w.next();
  let ops;
  if (op === 'create' || op === 'overwrite' || op === 'empty' || op === 'append') {
    const data = op === 'append' ? Buffer.concat([w.files.get(p), w.content()]) : w.content(op);
    ops = [op === 'create' ? { createFile: { path: p, data: base64(data) } }
      : { modifyFile: { path: p, data: base64(data) } }];
    w.files.set(p, data);
  } else if (op === 'remove') {
    ops = [{ deletePath: { path: p } }];
    w.files.delete(p);
  } else {
    const to = w.fresh();
    ops = [{ movePath: { fromPath: p, toPath: to } }];
    w.files.set(to, w.files.get(p));
    w.files.delete(p);
  }
  await server.command({ cmd: 'apply', repo: 'site', change, ops });
}

// Reads the other writers' files and lists the directories until `done.value`; a read may miss a
// file on its way, but no call fails inside the file system.
async function crossReads(fs, who, writers, rng, done, faults) {
  while (!done.value) {
    const others = writers.filter((w) => w.owner !== who).flatMap((w) => [...w.files.keys()]);
    const call = rng.chance(0.2) || others.length === 0
      ? fs.readdir(abs(rng.pick(DIRS))) : fs.readBytes(abs(rng.pick(others)));
    try {
      await call;
    } catch (e) {
      if (!MISSED.some((re) => re.test(e.message))) faults.push(`${who} reading: ${e.message}`);
    }
    await sleep(rng.int(3));
  }
}

// What `fs` reads that differs from the service's `files`, for every path and listing of the
// shared directories, each followed by `note(path)`.
async function viewDifferences(fs, files, note = () => '') {
  const out = [];
  for (const dir of DIRS) {
    const want = [...files.keys()].filter((p) => posix.dirname(p) === dir).map((p) => posix.basename(p)).sort();
    let listed;
    try {
      listed = (await fs.readdir(abs(dir))).sort();
    } catch (e) {
      listed = [e.message];
    }
    if (JSON.stringify(listed) !== JSON.stringify(want)) {
      const extra = listed.filter((n) => !want.includes(n));
      const missing = want.filter((n) => !listed.includes(n));
      out.push(`listing ${dir}: extra [${extra}], missing [${missing}]${note(dir)}`);
    }
  }
  for (const [p, data] of files) {
    if (!DIRS.includes(posix.dirname(p))) continue;
    let got;
    try {
      got = await fs.readBytes(abs(p));
    } catch (e) {
      out.push(`${p}: ${e.message}${note(p)}`);
      continue;
    }
    if (!got.equals(data)) out.push(`${p}: reads ${JSON.stringify(got.toString().slice(0, 12))}…, the service holds ${JSON.stringify(data.toString().slice(0, 12))}…${note(p)}`);
  }
  return out;
}

async function run({ seed, ops, delayMs }) {
  const seedFiles = { 'forked.txt': 'seed\n' };
  for (const dir of DIRS) seedFiles[`${dir}/seed.txt`] = `${dir}\n`;
  const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles });
  const instance = (name) => new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
    telemetry: { logLevel: process.env.MULTI_WRITER_LOG || 'error' },
  }, (r) => console.error(`${name} ${r.level} ${r.target}: ${r.message} ${JSON.stringify(r.fields)}`));
  const rng = new Rng(seed);
  const trail = [];
  // The paths each instance was told of since the last quiet point (a whole-repository event as
  // ROOT): a path read old after its event says the view was claimed to hold an operation it
  // does not (published too early, or the invalidation missed it); one with no event says the
  // operation was never counted in a commit the view was brought to (left in the ledger).
  const told = { a: new Set(), b: new Set() };
  const watchers = [];
  const note = (who) => (rel) => {
    const whole = told[who].has(ROOT) ? ', and the whole repository' : '';
    return told[who].has(abs(rel))
      ? ` [its event came${whole}: the view was claimed to hold the operation]`
      : ` [no event for it since the last quiet point${whole}: the operation was not counted in]`;
  };
  try {
    const a = instance('a');
    await a.readdir(ROOT);
    // Our first write forks the change that all three writers then write to.
    await a.writeText(abs('forked.txt'), 'forked\n');
    const { changeId: change } = await a.currentChange('site');
    const b = instance('b');
    await b.editChange('site', null, change);
    for (const fs of [a, b]) for (const dir of DIRS) await fs.readdir(abs(dir));
    for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
      const r = await server.command({ cmd: 'wait_open_streams', method, count: 2, timeout_ms: 20000 });
      assert.ok(r.reached, `${method}: both instances' streams open`);
    }
    for (const [fs, who] of [[a, 'a'], [b, 'b']]) {
      const w = fs.watch();
      watchers.push(w);
      (async () => {
        for (let e; (e = await w.next()) !== null;) told[who].add(e.path);
      })();
    }
    if (delayMs) await server.command({ cmd: 'standing_delay', ms: delayMs });

    // Each instance writes through two sequences of calls at once, each with its own files.
    const writers = [['a', 'a'], ['c', 'a'], ['b', 'b'], ['d', 'b'], ['x', 'x']].slice(0, WRITERS)
      .map(([name, owner], i) => new Writer(name, owner, new Rng(seed * 7 + i + 1)));
    const fsOf = { a, b };
    const rounds = Math.ceil(ops / (writers.length * OPS_PER_ROUND));
    for (let round = 1; round <= rounds; round++) {
      for (const set of Object.values(told)) set.clear();
      const faults = [];
      const done = { value: false };
      const readers = [[a, 'a'], [b, 'b']].map(([fs, who]) =>
        crossReads(fs, who, writers, new Rng(rng.int(2 ** 32)), done, faults));
      const steps = async (step) => {
        for (let i = 0; i < OPS_PER_ROUND; i++) await step();
      };
      const results = await Promise.allSettled(writers.map((w) => steps(() => (w.owner === 'x'
        ? externalStep(w, server, change) : instanceStep(w, fsOf[w.owner], server, change)))));
      done.value = true;
      await Promise.all(readers);
      for (const r of results) if (r.status === 'rejected') faults.push(r.reason.message);
      assert.deepStrictEqual(faults, [], `round ${round}: calls failed`);

      // Quiet point. Each call of the instances resolved after its commit; the other writer's
      // last operations are committed now unless they are already, so the last commit is any
      // writer's.
      const external = writers.find((w) => w.owner === 'x');
      if (external.uncommitted) await server.command({ cmd: 'snapshot', repo: 'site', change });
      external.uncommitted = false;
      const truth = await serviceState(server, change);
      const quiet = Date.now();
      for (const w of writers) {
        const text = (entries) => new Map([...entries].map(([p, data]) => [p, data.toString()]));
        const held = [...truth.files].filter(([p]) => posix.basename(p).startsWith(w.name));
        assert.deepStrictEqual(text(held), text(w.files),
          `round ${round}: the service lacks writer ${w.name}'s last writes`);
      }
      const deadline = Date.now() + PATIENCE_MS;
      for (const [fs, who] of [[a, 'a'], [b, 'b']]) {
        for (;;) {
          const at = (await fs.currentChange('site')).commitOid;
          if (at === truth.commit) break;
          assert.ok(Date.now() < deadline, `round ${round}: instance ${who} stays at commit ${at}, the change is at ${truth.commit}`);
          await sleep(10);
        }
      }
      // Once at the commit, an instance may still be bringing its view up to date for a moment;
      // one that is slow or never does keeps reading old bytes. Told apart for the failure.
      for (const [fs, who] of [[a, 'a'], [b, 'b']]) {
        for (;;) {
          const differs = await viewDifferences(fs, truth.files, note(who));
          if (differs.length === 0) break;
          if (Date.now() - quiet > CONVERGE_MS) {
            let healed;
            while (!healed && Date.now() < deadline) {
              await sleep(100);
              if ((await viewDifferences(fs, truth.files)).length === 0) healed = Date.now() - quiet;
            }
            assert.fail(`round ${round}: instance ${who} differs from the service ${CONVERGE_MS} ms after quiet (${healed ? `healed after ${healed} ms` : 'still at the end of the patience'}):\n  ${differs.slice(0, 20).join('\n  ')}`);
          }
          await sleep(50);
        }
      }
      trail.push(`round ${round}: ${truth.files.size} files agree`);
    }
  } catch (e) {
    e.message = `multi-writer seed ${seed}, ${ops} operations, delay ${delayMs} ms: ${e.message}\n  ${trail.join('\n  ')}`;
    throw e;
  } finally {
    await Promise.all(watchers.map((w) => w.close()));
    await server.stop();
  }
}

test('three writers at once in one change: every instance reads what the service holds at each quiet point',
  { timeout: Math.max(180000, OPS * 150 * DELAYS.length) }, async (t) => {
    t.diagnostic(`multi-writer seed ${SEED}, ${OPS} operations per delay, delays ${DELAYS} ms`);
    console.log(`multi-writer seed ${SEED} (MULTI_WRITER_SEED=${SEED} repeats it)`);
    for (const delayMs of DELAYS) {
      await t.test(`service delay ${delayMs} ms`, () => run({ seed: SEED + delayMs, ops: OPS, delayMs }));
    }
    t.diagnostic(`the other writer's commits held an instance's snapshot ${mixCounts.heldSnapshots} times, came late ${mixCounts.lateCommits} times; ${mixCounts.refusedOnce} writes refused once as stale`);
  });
