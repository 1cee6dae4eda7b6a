'use strict';
// A call's outcome is exact. A path call that resolves has taken effect at the service; one that
// rejects has not, and nothing of it lands later from the write buffer. Once the service took an
// operation, a failure after it (the snapshot, the tree ids, a reset overtaking the upload) never
// turns the call into a rejection, and the local view follows the service.
//
// Each case drives one race or failure with the dev server's park, fail and delay controls,
// settles the calls, gives the write-back sweeper time to send anything still buffered, and then
// compares what the service holds in the change with what the calls reported and with what this
// instance reads. Cases that need a race run a few rounds, each on its own files.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const ORG = 'acme';
const REPO = 'site';
const R = `/${ORG}/${REPO}`;
const ROUNDS = Number(process.env.CALL_OUTCOME_ROUNDS ?? 2);
// Long enough for the sweeper (a tick each 100 ms, entries due after 500 ms) to have sent
// anything a refused call might have left buffered.
const SWEEPER_GRACE_MS = 1500;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const seedFiles = { 'README.md': 'outcomes\n' };
for (let i = 0; i < 16; i++) {
  seedFiles[`f${i}/file.txt`] = 'orig\n';
  seedFiles[`m${i}/a.txt`] = 'a\n';
  seedFiles[`m${i}/b.txt`] = 'old b\n';
  seedFiles[`d${i}/a.txt`] = 'a\n';
  seedFiles[`d${i}/f.txt`] = 'f\n';
}

let server;
let fs;
const instances = [];

function instance() {
  const made = new TulvFileSystem({
    org: ORG, apiKey: 'k1', repos: [{ name: REPO }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
    telemetry: { logLevel: process.env.CALL_OUTCOME_LOG || 'error' },
  });
  instances.push(made);
  return made;
}

before(async () => {
  server = await startDevServer({ org: ORG, repos: [REPO], apiKey: 'k1', seedFiles });
  fs = instance();
  // The first write forks the change every later write of every instance goes to.
  await fs.writeText(`${R}/forked.txt`, 'forked\n');
});

after(async () => {
  if (server) await server.stop();
});

const cmd = (c) => server.command(c);

async function change() {
  return (await fs.currentChange(REPO)).changeId;
}

// The files the service holds in the change: path -> text.
async function served() {
  const answer = await cmd({ cmd: 'get_change', repo: REPO, change: await change() });
  const files = {};
  for (const [p, v] of Object.entries(answer.files)) {
    files[p] = typeof v === 'string' ? v : Buffer.from(v.base64, 'base64').toString('latin1');
  }
  return files;
}

// A second instance writing into the same change.
async function rival() {
  const other = instance();
  await other.editChange(REPO, null, await change());
  return other;
}

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, error: e };
  }
}

async function parkNext(method) {
  await cmd({ cmd: 'park', method, count: 1 });
}

async function waitParked(method, timeoutMs = 5000) {
  const r = await cmd({ cmd: 'wait_parked', method, count: 1, timeout_ms: timeoutMs });
  return r.reached;
}

async function release(method) {
  await cmd({ cmd: 'release', method });
}

// The rival's write, repeated while it is refused as stale: our operation, applied a moment
// before, may not have reached its view yet, and then the rule refuses its write.
async function rivalWrite(other, path, text) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await other.writeText(path, text);
    } catch (e) {
      if (attempt === 10 || !/^write is stale/.test(e.message)) throw e;
      await sleep(100);
    }
  }
}

// Runs `body` with the next call of `method` parked, and releases it whatever `body` does: a
// failure must not leave a call parked for the tests after it. The body hands back the pending
// call's promise in an array, to be awaited once the call is released.
async function withParked(method, body) {
  await parkNext(method);
  try {
    return await body();
  } finally {
    await release(method);
  }
}

// What `rel` reads through `through`; undefined when it is missing.
async function localText(through, rel) {
  try {
    return await through.readText(`${R}/${rel}`);
  } catch (e) {
    if (/^path not found/.test(e.message)) return undefined;
    throw e;
  }
}

// The service and this instance agree on `rel`, which holds `want` (undefined: absent).
async function holds(rel, want, what) {
  assert.strictEqual((await served())[rel], want, `${what}: the service`);
  assert.strictEqual(await localText(fs, rel), want, `${what}: this instance`);
  assert.strictEqual(await fs.exists(`${R}/${rel}`), want !== undefined, `${what}: exists`);
}

test('a write waiting for a file that rm or mv removes or replaces never lands over what took its place', async () => {
  const cases = [
    {
      name: 'rm',
      dir: (i) => `f${i}`,
      target: (i) => `f${i}/file.txt`,
      remove: (i) => fs.rm(`${R}/f${i}/file.txt`, false),
    },
    {
      name: 'mv over the file',
      dir: (i) => `m${i}`,
      target: (i) => `m${i}/b.txt`,
      remove: (i) => fs.mv(`${R}/m${i}/a.txt`, `${R}/m${i}/b.txt`),
    },
  ];
  let slot = 0;
  for (const c of cases) {
    for (let round = 0; round < ROUNDS; round++, slot++) {
      const what = `${c.name}, round ${round}`;
      const rel = c.target(slot);
      // A read holds the file's lock while its blob is fetched, so that the append waits for the
      // lock with the path already resolved to the file.
      await parkNext('GetBlob');
      const reading = settle(fs.readText(`${R}/${rel}`));
      // The blob may be at hand already (read ahead by a listing): then no fetch is held.
      const parked = await waitParked('GetBlob', 1000);
      const appending = settle(fs.appendText(`${R}/${rel}`, 'late\n'));
      await sleep(50);
      const removed = await settle(c.remove(slot));
      if (parked) await release('GetBlob');
      await cmd({ cmd: 'clear_faults' });
      await reading;
      const appended = await appending;
      assert.ok(removed.ok, `${what}: ${removed.error?.message}`);
      // Resolved, the append went before the removal (and went with the file) or after it, to
      // what the path then names: nothing (a new file), or the file moved into place. Refused,
      // it changed nothing. Never is it added to the removed file's content.
      await sleep(SWEEPER_GRACE_MS);
      const now = (await served())[rel];
      const allowed = c.name === 'rm'
        ? (appended.ok ? [undefined, 'late\n'] : [undefined])
        : (appended.ok ? ['a\n', 'a\nlate\n'] : ['a\n']);
      assert.ok(allowed.includes(now), `${what}: the service holds ${JSON.stringify(now)}, append ${appended.ok ? 'resolved' : `rejected: ${appended.error.message}`}`);
      await holds(rel, now, what);
      if (c.name === 'rm') {
        await fs.writeText(`${R}/${rel}`, 'NEW\n');
        await sleep(SWEEPER_GRACE_MS);
        await holds(rel, 'NEW\n', `${what}, rewritten`);
      }
    }
  }
});

test('a write refused as stale is dropped, a new file with its placeholder', async () => {
  const other = await rival();
  for (let round = 0; round < ROUNDS; round++) {
    for (const kind of ['new', 'existing']) {
      const rel = kind === 'new' ? `stale/new${round}.txt` : `stale/existing${round}.txt`;
      if (kind === 'existing') await fs.writeText(`${R}/${rel}`, 'before\n');
      // Our upload is held while the other instance writes into the change: it is then stale.
      const written = await withParked('ApplyOps', async () => {
        const writing = settle(fs.writeText(`${R}/${rel}`, 'ours\n'));
        assert.ok(await waitParked('ApplyOps'));
        await rivalWrite(other, `${R}/stale/other${round}${kind}.txt`, 'theirs\n');
        return [writing];
      }).then(([pending]) => pending);
      const what = `${kind} file, round ${round}`;
      const kept = kind === 'new' ? undefined : 'before\n';
      await sleep(SWEEPER_GRACE_MS);
      await holds(rel, written.ok ? 'ours\n' : kept, what);
    }
  }
});

test('a flush whose upload a reset overtook resolves when its content reached the service', async () => {
  const other = await rival();
  await fs.writeText(`${R}/overtaken/log.txt`, 'start\n');
  let expected = 'start\n';
  for (let round = 0; round < ROUNDS; round++) {
    const line = `line ${round}\n`;
    // Our operation is in the change; its snapshot is held while the other instance commits,
    // so that this instance resets its view under the upload.
    const appended = await withParked('SnapshotChange', async () => {
      const appending = settle(fs.appendText(`${R}/overtaken/log.txt`, line));
      assert.ok(await waitParked('SnapshotChange'));
      await rivalWrite(other, `${R}/overtaken/other${round}.txt`, 'theirs\n');
      await sleep(100);
      return [appending];
    }).then(([pending]) => pending);
    assert.ok(appended.ok, `round ${round}: the line reached the service: ${appended.error?.message}`);
    expected += line;
    await sleep(SWEEPER_GRACE_MS / 3);
    await holds('overtaken/log.txt', expected, `round ${round}`);
  }
});

test('a failed snapshot or tree-id update after the operation took effect resolves, and the view heals', async () => {
  const cases = [
    {
      name: 'snapshot refused',
      fault: { cmd: 'fail', method: 'SnapshotChange', count: 1, code: 'FAILED_PRECONDITION' },
    },
    {
      name: 'tree listing refused',
      fault: { cmd: 'fail', method: 'ListTree', count: 1, code: 'FAILED_PRECONDITION' },
    },
  ];
  let n = 0;
  for (const c of cases) {
    for (const op of ['writeText new', 'appendText', 'rm', 'mv', 'symlink']) {
      const dir = `healed${n++}`;
      await fs.writeText(`${R}/${dir}/a.txt`, 'a\n');
      // Listed, so that the tree-id update has directories to update.
      await fs.readdir(`${R}/${dir}`);
      await cmd(c.fault);
      const what = `${c.name}: ${op}`;
      let outcome;
      if (op === 'writeText new') {
        outcome = await settle(fs.writeText(`${R}/${dir}/n.txt`, 'new\n'));
      } else if (op === 'appendText') {
        outcome = await settle(fs.appendText(`${R}/${dir}/a.txt`, 'more\n'));
      } else if (op === 'rm') {
        outcome = await settle(fs.rm(`${R}/${dir}/a.txt`, false));
      } else if (op === 'mv') {
        outcome = await settle(fs.mv(`${R}/${dir}/a.txt`, `${R}/${dir}/moved.txt`));
      } else {
        outcome = await settle(fs.symlink('a.txt', `${R}/${dir}/link`));
      }
      await cmd({ cmd: 'clear_faults' });
      assert.ok(outcome.ok, `${what}: the operation took effect: ${outcome.error?.message}`);
      if (op === 'writeText new') {
        await holds(`${dir}/n.txt`, 'new\n', what);
        await fs.appendText(`${R}/${dir}/n.txt`, 'more\n');
        await holds(`${dir}/n.txt`, 'new\nmore\n', `${what}, then appended`);
      } else if (op === 'appendText') {
        await holds(`${dir}/a.txt`, 'a\nmore\n', what);
      } else if (op === 'rm') {
        await holds(`${dir}/a.txt`, undefined, what);
        await fs.writeText(`${R}/${dir}/a.txt`, 'again\n');
        await sleep(SWEEPER_GRACE_MS / 3);
        await holds(`${dir}/a.txt`, 'again\n', `${what}, then rewritten`);
      } else if (op === 'mv') {
        await holds(`${dir}/a.txt`, undefined, what);
        await holds(`${dir}/moved.txt`, 'a\n', what);
      } else {
        assert.strictEqual(await fs.readlink(`${R}/${dir}/link`), 'a.txt', what);
        assert.strictEqual(await fs.readText(`${R}/${dir}/link`), 'a\n', what);
      }
      assert.deepStrictEqual((await fs.readdir(`${R}/${dir}`)).sort(),
        Object.keys(await served()).filter((p) => p.startsWith(`${dir}/`)).map((p) => p.slice(dir.length + 1)).sort(),
        `${what}: the listing`);
    }
  }
});

test("a new instance's first write after other writers' snapshots goes through", async () => {
  for (let round = 0; round < ROUNDS; round++) {
    for (const how of ['at its bookmark', 'switched to our change']) {
      const what = `${how}, round ${round}`;
      const fresh = instance();
      if (how === 'switched to our change') await fresh.editChange(REPO, null, await change());
      // The usage sequence: list, read, write. Between the read and the write another writer
      // snapshots into the change the new instance writes to.
      await fresh.readdir(R);
      await fresh.readText(`${R}/README.md`);
      const target = (await fresh.currentChange(REPO)).changeId;
      await cmd({
        cmd: 'apply', repo: REPO, change: target,
        ops: [{ createFile: { path: `first/by-other-${how.length}-${round}.txt`, data: Buffer.from('other\n').toString('base64') } }],
      });
      // The snapshot's event reaches the new instance while its write is under way.
      const rel = `first/by-new-${how.length}-${round}.txt`;
      const [, written] = await Promise.all([
        cmd({ cmd: 'snapshot', repo: REPO, change: target }),
        settle(fresh.writeText(`${R}/${rel}`, 'first\n')),
      ]);
      // A write the other writer's operation made stale is refused as such; a reset of the
      // view under the write never refuses it: the write starts over from its path.
      if (!written.ok) {
        assert.strictEqual(written.error.message, 'write is stale because the change was updated by another writer', what);
      }
      const want = written.ok ? 'first\n' : undefined;
      await sleep(SWEEPER_GRACE_MS / 3);
      const answer = await cmd({ cmd: 'get_change', repo: REPO, change: (await fresh.currentChange(REPO)).changeId });
      assert.strictEqual(answer.files[rel], want, what);
      assert.strictEqual(await localText(fresh, rel), want, what);
    }
  }
});

test('a write refused because a held mv moved its directory never lands later', async () => {
  for (let round = 0; round < ROUNDS; round++) {
    const [from, to] = [`d${round}`, `e${round}`];
    await fs.readText(`${R}/${from}/f.txt`);
    // The move's operation is in the change; its snapshot is held while the write is sent.
    await parkNext('SnapshotChange');
    const moving = settle(fs.mv(`${R}/${from}`, `${R}/${to}`));
    assert.ok(await waitParked('SnapshotChange'));
    const writing = settle(fs.writeText(`${R}/${from}/f.txt`, 'written\n'));
    await sleep(100);
    await release('SnapshotChange');
    const [moved, written] = [await moving, await writing];
    assert.ok(moved.ok, `round ${round}: ${moved.error?.message}`);
    await sleep(SWEEPER_GRACE_MS);
    const what = `round ${round}`;
    if (written.ok) {
      // Resolved after the move, the write made the file anew at its old path; resolved on the
      // file before, it followed the file to its new place.
      const here = (await served())[`${from}/f.txt`];
      await holds(`${from}/f.txt`, here === undefined ? undefined : 'written\n', what);
      await holds(`${to}/f.txt`, here === undefined ? 'written\n' : 'f\n', what);
    } else {
      await holds(`${from}/f.txt`, undefined, what);
      await holds(`${to}/f.txt`, 'f\n', what);
    }
  }
});

// The service applies the operation, but the answer is lost (the connection drops): the client's
// retry is refused because of our own operation. The call resolves, the service holds it once,
// the view shows it, and the same call again acts on that state (appends once more, finds the
// file gone, the link there) instead of being refused.
test('a write whose answer was lost after the service applied it resolves once', async () => {
  const cases = [
    {
      name: 'appendText',
      prepare: (d) => fs.writeText(`${R}/${d}/a.txt`, 'base\n'),
      run: (d) => fs.appendText(`${R}/${d}/a.txt`, 'line\n'),
      after: { 'a.txt': 'base\nline\n' },
      again: { files: { 'a.txt': 'base\nline\nline\n' } },
    },
    {
      name: 'writeText new',
      run: (d) => fs.writeText(`${R}/${d}/n.txt`, 'new\n'),
      after: { 'n.txt': 'new\n' },
      again: { files: { 'n.txt': 'new\n' } },
    },
    {
      name: 'writeText existing',
      prepare: (d) => fs.writeText(`${R}/${d}/a.txt`, 'base\n'),
      run: (d) => fs.writeText(`${R}/${d}/a.txt`, 'rewritten\n'),
      after: { 'a.txt': 'rewritten\n' },
      again: { files: { 'a.txt': 'rewritten\n' } },
    },
    {
      name: 'rm',
      prepare: (d) => fs.writeText(`${R}/${d}/a.txt`, 'base\n'),
      run: (d) => fs.rm(`${R}/${d}/a.txt`, false),
      after: { 'a.txt': undefined },
      again: { error: /^path not found/ },
    },
    {
      name: 'mv',
      prepare: (d) => fs.writeText(`${R}/${d}/a.txt`, 'base\n'),
      run: (d) => fs.mv(`${R}/${d}/a.txt`, `${R}/${d}/b.txt`),
      after: { 'a.txt': undefined, 'b.txt': 'base\n' },
      again: { error: /^path not found/ },
    },
    {
      name: 'symlink',
      prepare: (d) => fs.writeText(`${R}/${d}/a.txt`, 'base\n'),
      run: (d) => fs.symlink('a.txt', `${R}/${d}/link`),
      after: { link: 'a.txt' },
      again: { error: /^path already exists/ },
    },
  ];
  let n = 0;
  for (const c of cases) {
    for (let round = 0; round < ROUNDS; round++) {
      const dir = `lost${n++}`;
      const what = `${c.name}, round ${round}`;
      if (c.prepare) await c.prepare(dir);
      await cmd({ cmd: 'lose_answer', method: 'ApplyOps', count: 1 });
      const first = await settle(c.run(dir));
      await cmd({ cmd: 'clear_faults' });
      assert.ok(first.ok, `${what}: the operation took effect: ${first.error?.message}`);
      const check = async (want, when) => {
        const files = await served();
        for (const [name, text] of Object.entries(want)) {
          const rel = `${dir}/${name}`;
          assert.strictEqual(files[rel], text, `${what}, ${when}: the service holds ${rel}`);
          if (name === 'link') {
            assert.strictEqual(await fs.readlink(`${R}/${rel}`), text, `${what}, ${when}: the link`);
          } else {
            assert.strictEqual(await localText(fs, rel), text, `${what}, ${when}: this instance reads ${rel}`);
          }
        }
      };
      await check(c.after, 'after the lost answer');
      // The same call again, at once and after the view had time to take the commit in.
      const again = await settle(c.run(dir));
      if (c.again.error) {
        assert.ok(!again.ok && c.again.error.test(again.error.message), `${what}: repeated: ${again.ok ? 'resolved' : again.error.message}`);
        await check(c.after, 'repeated');
      } else {
        assert.ok(again.ok, `${what}: repeated: ${again.error?.message}`);
        await check(c.again.files, 'repeated');
      }
      await sleep(SWEEPER_GRACE_MS);
      await check(c.again.files ?? c.after, 'later');
    }
  }
});

// The service applies a write and its answer is lost, and the reading that would settle it fails
// as well: the call rejects as unreachable and its content stays for the write-back. The next
// write of the file settles that attempt first: the operation it finds is ours, not another
// writer's, so the write is sent instead of being refused as stale, and nothing of it is lost.
test('the write after one whose outcome stayed unknown resolves, and the service holds it', async () => {
  for (let round = 0; round < ROUNDS; round++) {
    const rel = `unknown${round}/a.txt`;
    const what = `round ${round}`;
    await fs.writeText(`${R}/${rel}`, 'base\n');
    await cmd({ cmd: 'lose_answer', method: 'ApplyOps', count: 1 });
    // The listing of the change's operations that would settle the retry's stale refusal.
    await cmd({ cmd: 'fail', method: 'WatchChangeOps', count: 1, code: 'UNAVAILABLE', message: 'no listing' });
    const first = await settle(fs.writeText(`${R}/${rel}`, 'kept\n'));
    await cmd({ cmd: 'clear_faults' });
    if (!first.ok) assert.match(first.error.message, /unknown|unavailable/i, `${what}: the first write`);
    const next = await settle(fs.writeText(`${R}/${rel}`, 'newer\n'));
    assert.ok(next.ok, `${what}: the next write: ${next.error?.message}`);
    assert.strictEqual((await served())[rel], 'newer\n', `${what}: the service holds the next write`);
    assert.strictEqual(await localText(fs, rel), 'newer\n', `${what}: this instance reads it`);
    await sleep(SWEEPER_GRACE_MS);
    assert.strictEqual((await served())[rel], 'newer\n', `${what}: later, the service`);
    assert.strictEqual(await localText(fs, rel), 'newer\n', `${what}: later, this instance`);
  }
});
