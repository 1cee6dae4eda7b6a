'use strict';
// Warm reads answered on the JavaScript thread: a read whose answer memory holds settles its
// promise before the caller's next macrotask, with the result the pool's body gives; a read that
// would wait (a held lock, a blob not cached, a reset the repository owes) goes to the pool and
// settles there, without holding the event loop. Which way a call went shows in when its promise
// settles (at_once.js).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');
const { outcome, warmOutcome } = require('./at_once.js');

const R = '/acme/site';
const SEED = {
  'a.txt': 'alpha',
  'empty.txt': '',
  'dir/b.txt': 'bee',
  'dir/c.txt': 'sea',
  'dir/deep/d.txt': 'dee',
  'big.txt': 'x'.repeat(70 * 1024),
  'at-cap.bin': 'b'.repeat(64 * 1024),
  'at-copy-cap.bin': 'c'.repeat(16 * 1024),
  'shrinks.bin': 's'.repeat(20 * 1024),
  'locked.txt': 'before',
  'cold.txt': 'cold content',
};
// A listing of more entries than the thread answers at once goes to the pool, whose conversion
// is all the thread does for it.
const LISTING_CAP = 128;
for (let i = 0; i <= LISTING_CAP; i++) {
  if (i < LISTING_CAP) SEED[`at-list-cap/f${i}`] = '';
  SEED[`above-list-cap/${i % 3 === 0 ? `d${i}/x` : `f${i}`}`] = '';
}
// Names of every UTF-8 length and names an object would treat as its own keys, in a listing the
// thread answers and in one above the cap.
const ODD_NAMES = ['é.txt', '日本語', '😀 x', 'a b', '__proto__', 'length', 'constructor', '0', '%41', 'back\\slash',
  'ÿ', 'x'.repeat(200)];
for (const n of ODD_NAMES) SEED[`odd/${n}`] = n;
for (let i = 0; i <= LISTING_CAP; i++) SEED[`odd-many/${ODD_NAMES[i % ODD_NAMES.length]}-${i}`] = '';
// Corners where the local-entry test leaves its local entries.
for (const p of ['w/x.txt', 'mk/x.txt', 'cp/sub/x.txt', 'rm/keep.txt', 'rm/sub/x.txt', 'last/keep.txt',
  'last/sub/only.txt']) SEED[`local/${p}`] = p;
const LINKS = { 'to-a': 'a.txt', 'to-dir': 'dir', 'dangling': 'nowhere' };

let server;
let fs;

before(async () => {
  server = await startDevServer({
    org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: SEED, seedLinks: LINKS,
  });
  fs = await opened();
});

after(async () => {
  if (server) await server.stop();
});

// An instance that entered the repository: its first entry starts the repository's watchers,
// which the next lookup takes in before the entry is warm.
async function opened() {
  const f = new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
  await f.stat(R);
  await f.stat(R);
  return f;
}

async function until(check, what) {
  for (let i = 0; !(await check()); i++) {
    assert.ok(i < 2000, what);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

const plain = (v) => (v && typeof v === 'object' && !Array.isArray(v) && !Buffer.isBuffer(v)
  ? JSON.parse(JSON.stringify(v)) : v);
const sorted = (v) => (Array.isArray(v) ? [...v].sort((x, y) => JSON.stringify(x).localeCompare(JSON.stringify(y))) : v);

// Each row: a read, and whether its second (warm) call is answered at once.
const READS = [
  ['stat file', (f) => f.stat(`${R}/a.txt`), true],
  ['stat dir', (f) => f.stat(`${R}/dir`), true],
  ['stat repo', (f) => f.stat(R), true],
  ['stat org', (f) => f.stat('/acme'), true],
  ['stat root', (f) => f.stat('/'), true],
  ['lstat link', (f) => f.lstat(`${R}/to-a`), true],
  ['stat through link', (f) => f.stat(`${R}/to-a`), false],
  ['stat missing', (f) => f.stat(`${R}/nope.txt`), true],
  ['stat missing org', (f) => f.stat('/nope/x'), true],
  ['stat below file', (f) => f.stat(`${R}/a.txt/x`), true],
  ['stat relative', (f) => f.stat('a.txt'), true],
  ['exists file', (f) => f.exists(`${R}/dir/deep/d.txt`), true],
  ['exists missing', (f) => f.exists(`${R}/dir/none`), true],
  ['exists dangling', (f) => f.exists(`${R}/dangling`), false],
  ['readText', (f) => f.readText(`${R}/dir/b.txt`), true],
  ['readText latin1', (f) => f.readText(`${R}/a.txt`, 'latin1'), true],
  ['readText bad encoding', (f) => f.readText(`${R}/a.txt`, 'klingon'), true],
  ['readText empty', (f) => f.readText(`${R}/empty.txt`), true],
  ['readText dir', (f) => f.readText(`${R}/dir`), true],
  ['readText above the cap', (f) => f.readText(`${R}/big.txt`), false],
  ['readBytes', (f) => f.readBytes(`${R}/dir/c.txt`), true],
  // A Buffer of more than 16 KiB is read on the pool rather than copied on the thread.
  ['readBytes at the copy cap', (f) => f.readBytes(`${R}/at-copy-cap.bin`), true],
  ['readBytes above the copy cap', (f) => f.readBytes(`${R}/at-cap.bin`), false],
  ['readText at the cap', (f) => f.readText(`${R}/at-cap.bin`), true],
  ['readlink', (f) => f.readlink(`${R}/to-dir`), true],
  ['readlink of a file', (f) => f.readlink(`${R}/a.txt`), true],
  ['realpath', (f) => f.realpath(`${R}//dir/./deep/../c.txt`), true],
  ['realpath through link', (f) => f.realpath(`${R}/to-dir/b.txt`), false],
  ['readdir', (f) => f.readdir(`${R}/dir`), true],
  ['readdir root', (f) => f.readdir('/'), true],
  ['readdir of a file', (f) => f.readdir(`${R}/a.txt`), true],
  ['readdirWithFileTypes', (f) => f.readdirWithFileTypes(R), true],
  ['readdir at the cap', (f) => f.readdir(`${R}/at-list-cap`), true],
  ['readdir above the cap', (f) => f.readdir(`${R}/above-list-cap`), false],
  ['readdirWithFileTypes above the cap', (f) => f.readdirWithFileTypes(`${R}/above-list-cap`), false],
];

test('a warm read is answered at once with what the pool answered', async () => {
  for (const [name, read, quick] of READS) {
    const cold = await outcome(() => read(fs));
    const warm = quick ? await warmOutcome(() => read(fs)) : await outcome(() => read(fs));
    assert.deepStrictEqual(sorted(plain(warm.result)), sorted(plain(cold.result)), name);
    assert.strictEqual(warm.at_once, quick, `${name}: answered at once`);
  }
});

// A Buffer is the caller's own: writing into it, or into its whole memory, changes no later read,
// whether it was answered at once or on the pool.
test('a program writing into a Buffer read changes nothing read later', async () => {
  for (const [file, quick] of [['dir/c.txt', true], ['at-copy-cap.bin', true], ['big.txt', false]]) {
    const path = `${R}/${file}`;
    const expected = Buffer.from(SEED[file]);
    const read = () => (quick ? warmOutcome : outcome)(() => fs.readBytes(path));
    const got = await read();
    assert.strictEqual(got.at_once, quick, `${file}: answered at once`);
    const first = got.result.value;
    first.fill(0x2a);
    new Uint8Array(first.buffer).fill(0x2b);
    for (const again of [await fs.readBytes(path), (await read()).result.value]) {
      assert.ok(again.equals(expected), `${file}: read after a write into an earlier Buffer`);
      assert.notStrictEqual(again.buffer, first.buffer);
    }
  }
});

// A text read again may resolve with the string made for an equal one before: every read still
// gets its own file's text, among more texts of one length than are kept, differing in one byte
// anywhere, and after a write changes one byte; a program's setter on the arrays' prototype
// plays no part.
test('texts of one length that differ in one byte each read as their own', async () => {
  const base = 'k'.repeat(1000);
  const text = (i, at) => `${base.slice(0, at)}${String.fromCharCode(97 + i)}${base.slice(at + 1)}`;
  const files = Array.from({ length: 12 }, (_, i) => [`${R}/same-${i}.txt`, text(i, (i * 83) % 1000)]);
  for (const [path, content] of files) await fs.writeText(path, content);
  Object.defineProperty(Array.prototype, '3', { configurable: true, set() { throw new Error('setter ran'); } });
  try {
    for (let round = 0; round < 3; round++) {
      for (const [path, content] of [...files, ...files.slice(0, 4).reverse()]) {
        assert.strictEqual(await fs.readText(path), content, path);
      }
      files[round][1] = text(round + 20, 999);
      await fs.writeText(files[round][0], files[round][1]);
      assert.strictEqual(await fs.readText(files[round][0]), files[round][1]);
    }
    assert.strictEqual(await fs.readText(`${R}/dir/b.txt`), 'bee');
  } finally {
    delete Array.prototype[3];
    for (const [path] of files) await fs.rm(path);
  }
});

// Each listing resolves with its own names: made from the joined text, then copied from the array
// kept for the listing, for either method, whatever the caller did to the arrays it got.
test('listings of names of every kind read the same at once, on the pool and read again', async () => {
  const cases = [
    ['odd', ODD_NAMES, true],
    ['odd-many', Object.keys(SEED).filter((k) => k.startsWith('odd-many/')).map((k) => k.slice(9)), false],
  ];
  for (const [dir, names, quick] of cases) {
    const expected = [...names].sort();
    const first = await warmOutcome(() => fs.readdir(`${R}/${dir}`));
    assert.strictEqual(first.at_once, quick, `${dir}: answered at once`);
    for (let round = 0; round < 4; round++) {
      const list = await fs.readdir(`${R}/${dir}`);
      assert.deepStrictEqual([...list].sort(), expected, `${dir}, round ${round}`);
      assert.deepStrictEqual(list, first.result.value, `${dir}, round ${round}: listing order`);
      const typed = await fs.readdirWithFileTypes(`${R}/${dir}`);
      assert.deepStrictEqual(typed.map((e) => e.name), list, `${dir}, round ${round}: entries`);
      assert.ok(typed.every((e) => e.isFile && !e.isDirectory && !e.isSymbolicLink), `${dir}: kinds`);
      list[0] = 'changed';
      list.push('added');
      typed[0].name = 'changed';
    }
  }
});

test('a file read as too large for the thread reads as it is now once it shrank or became a directory',
  async () => {
    const f = await opened();
    const p = `${R}/shrinks.bin`;
    for (let i = 0; i < 3; i++) {
      const got = await outcome(() => f.readBytes(p));
      assert.strictEqual(got.at_once, false, 'a 20 KiB Buffer is read on the pool');
      assert.strictEqual(got.result.value.toString(), 's'.repeat(20 * 1024));
    }
    // Another writer shrinks it: the next reads answer the new content, and once the instance
    // has read it, the small file is answered at once again.
    const applied = await server.command({
      cmd: 'apply', repo: 'site', ops: [{ createFile: { path: 'shrinks.bin', data: Buffer.from('tiny').toString('base64') } }],
    });
    assert.strictEqual(applied.ok, true);
    await server.command({ cmd: 'snapshot', repo: 'site' });
    await until(async () => (await f.readBytes(p)).toString() === 'tiny', 'the shrunk file never read as such');
    await until(async () => {
      const got = await outcome(() => f.readBytes(p));
      assert.strictEqual(got.result.value.toString(), 'tiny');
      return got.at_once;
    }, 'the shrunk file is never answered at once again');
    // Replaced by a directory: refused as the pool refuses it.
    await f.writeBytes(p, Buffer.alloc(20 * 1024, 1));
    assert.deepStrictEqual(await f.readBytes(p), Buffer.alloc(20 * 1024, 1));
    await f.rm(p);
    await f.mkdir(p);
    await assert.rejects(f.readBytes(p), { message: `path is a directory: ${p}` });
  });

test('a read whose blob is not cached goes to the pool and reads it', async () => {
  const other = await opened();
  // The walk is warm, the content not.
  assert.strictEqual((await other.stat(`${R}/cold.txt`)).size, 12);
  const first = await outcome(() => other.readText(`${R}/cold.txt`));
  assert.deepStrictEqual(first, { at_once: false, result: { ok: true, value: 'cold content' } });
  const second = await warmOutcome(() => other.readText(`${R}/cold.txt`));
  assert.deepStrictEqual(second, { at_once: true, result: { ok: true, value: 'cold content' } });
});

test('a read of a file whose write holds its lock goes to the pool and waits there', async () => {
  const path = `${R}/locked.txt`;
  assert.strictEqual((await outcome(() => fs.readText(path))).result.value, 'before');
  assert.strictEqual((await warmOutcome(() => fs.readText(path))).at_once, true);
  await server.command({ cmd: 'park', method: 'ApplyOps', count: 1 });
  let write;
  try {
    write = fs.writeText(path, 'after');
    const parked = await server.command({ cmd: 'wait_parked', method: 'ApplyOps', count: 1, timeout_ms: 10000 });
    assert.ok(parked.reached);
    let settled = false;
    const read = fs.readText(path);
    read.then(() => { settled = true; }, () => { settled = true; });
    // The event loop keeps turning while the read waits on the pool.
    await new Promise((resolve) => setImmediate(resolve));
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.strictEqual(settled, false);
    await server.command({ cmd: 'release', method: 'ApplyOps' });
    await write;
    assert.strictEqual(await read, 'after');
  } finally {
    await server.command({ cmd: 'release', method: 'ApplyOps' });
    await write?.catch(() => {});
  }
});

test('a read in a repository that owes a reset goes to the pool, which runs the reset', async () => {
  const other = await opened();
  const path = `${R}/dir/b.txt`;
  assert.strictEqual(await other.readText(path), 'bee');
  assert.strictEqual((await warmOutcome(() => other.readText(path))).at_once, true);
  // A new change whose reset cannot read the new commit: the switch holds, the reset is owed.
  const fresh = await server.command({ cmd: 'create_change', repo: 'site' });
  await server.command({ cmd: 'fail', method: 'GetCommit', count: 1, code: 'PERMISSION_DENIED' });
  await assert.rejects(other.newChange('site', null, fresh.change));
  const owed = await outcome(() => other.readText(path));
  assert.deepStrictEqual(owed, { at_once: false, result: { ok: true, value: 'bee' } });
  // The pool's read ran the reset: once the repository is entered again its reads are warm.
  // Tried a little later each time: a call resumed by an answer settled at a turn's end waits
  // for the next turn, as every call of an awaited chain does.
  assert.strictEqual((await warmOutcome(() => other.readText(path))).at_once, true);
});

test('warm reads never hold the event loop while a writer holds the locks they take', async () => {
  const warm = [`${R}/a.txt`, `${R}/dir/b.txt`, `${R}/dir/c.txt`];
  for (const p of warm) await fs.readText(p);
  await server.command({ cmd: 'park', method: 'ApplyOps', count: 1 });
  let writes = [];
  try {
    // Writes of the same files, one of them parked in its upload with its lock held, the others
    // queued behind it.
    writes = warm.map((p) => fs.writeText(p, 'changed'));
    const parked = await server.command({ cmd: 'wait_parked', method: 'ApplyOps', count: 1, timeout_ms: 10000 });
    assert.ok(parked.reached);
    let longest = 0;
    const pending = [];
    for (let i = 0; i < 300; i++) {
      for (const p of warm) {
        const start = process.hrtime.bigint();
        pending.push(fs.readText(p), fs.stat(p), fs.readdir(`${R}/dir`));
        longest = Math.max(longest, Number(process.hrtime.bigint() - start) / 1e6);
      }
    }
    // Generous: a call that waited for the parked upload would take until its release.
    assert.ok(longest < 1000, `longest call on the JavaScript thread: ${longest} ms`);
    await server.command({ cmd: 'release', method: 'ApplyOps' });
    await Promise.all(writes);
    await Promise.all(pending);
  } finally {
    await server.command({ cmd: 'release', method: 'ApplyOps' });
    await Promise.allSettled(writes);
  }
  for (const p of warm) assert.strictEqual(await fs.readText(p), 'changed');
});

// An awaited chain of warm reads never leaves the turn of the event loop by itself; what is
// answered at once is bounded per turn, then answers settle in a later turn and the loop turns.
// Made up to twenty times: on a machine busy with other work even a lone timer may come late.
test('a timer fires on time while a loop awaits warm reads', async () => {
  const path = `${R}/a.txt`;
  assert.strictEqual((await warmOutcome(() => fs.stat(path))).at_once, true);
  const tries = [];
  for (let t = 0; t < 20; t++) {
    const began = performance.now();
    let fired;
    let stop = false;
    setTimeout(() => { fired = performance.now() - began; stop = true; }, 50);
    // The cap ends a loop that would otherwise never see its timer.
    while (!stop && performance.now() - began < 3000) await fs.stat(path);
    stop = true;
    tries.push(fired);
    if (fired !== undefined && fired < 60) break;
  }
  const last = tries[tries.length - 1];
  assert.ok(last !== undefined && last < 60, `the 50 ms timer fired after: ${tries.join(', ')} ms`);
});

// Warm reads answered on the thread let the loop turn as node:fs's would: an awaited chain at
// nearly every call, and calls in flight together a few settlements at a time. A chain of
// immediates counts the turns; calls sent to the pool (a lock busy for a moment) only add turns.
test('awaited warm reads and warm reads in flight let the loop turn between them', async () => {
  const path = `${R}/a.txt`;
  assert.strictEqual((await warmOutcome(() => fs.stat(path))).at_once, true);
  const calls = 64;
  for (const [shape, run, atLeast] of [
    ['awaited one at a time', async () => { for (let i = 0; i < calls; i++) await fs.stat(path); }, calls / 2],
    ['all in flight', () => Promise.all(Array.from({ length: calls }, () => fs.stat(path))), 4],
  ]) {
    let turns = 0;
    let running = true;
    const ping = () => { turns++; if (running) setImmediate(ping); };
    setImmediate(ping);
    await run();
    running = false;
    assert.ok(turns >= atLeast, `${shape}: ${calls} warm stats let the loop turn ${turns} times`);
  }
});

// A local entry switches off only the quick answers it could change: those at its own path and
// the listing of its directory. Each row leaves local entries in its own corner of the
// repository; reads elsewhere stay answered at once all along, and the reads it switched off are
// answered at once again once nothing local is left there: after the write's upload for what
// the service then holds, after the undoing step for the rest.
const ELSEWHERE = [
  ['stat', (f) => f.stat(`${R}/a.txt`)],
  ['readText', (f) => f.readText(`${R}/dir/b.txt`)],
  ['readdir', (f) => f.readdir(`${R}/dir`)],
  ['stat missing', (f) => f.stat(`${R}/dir/nope.txt`)],
  ['exists', (f) => f.exists(`${R}/dir/deep/d.txt`)],
  // Above the local entries: directories the service lists, whose listings they add nothing to
  // (a directory's time may move with a write below it).
  ['readdir of the repository', (f) => f.readdir(R)],
  ['stat above', (f) => f.stat(`${R}/local`), 'moves'],
  ['readdir above', (f) => f.readdir(`${R}/local`)],
];
const L = `${R}/local`;
const LOCAL_STEPS = [
  {
    name: 'a new file', do: (f) => f.writeText(`${L}/w/new.txt`, 'new'), uploaded: 'local/w/new.txt',
    near: [['readdir here', (f) => f.readdir(`${L}/w`)], ['stat here', (f) => f.stat(`${L}/w/new.txt`)]],
    shown: async (f) => assert.strictEqual(await f.readText(`${L}/w/new.txt`), 'new'),
    undo: (f) => f.rm(`${L}/w/new.txt`),
  },
  {
    name: 'a new directory', do: (f) => f.mkdir(`${L}/mk/made`),
    near: [['readdir here', (f) => f.readdir(`${L}/mk`)], ['stat here', (f) => f.stat(`${L}/mk/made`)]],
    shown: async (f) => {
      assert.ok((await f.readdir(`${L}/mk`)).includes('made'));
      assert.strictEqual((await f.stat(`${L}/mk/made`)).isDirectory, true);
    },
    undo: (f) => f.rm(`${L}/mk/made`, true),
  },
  {
    name: 'a copy into a subdirectory', do: (f) => f.cp(`${R}/a.txt`, `${L}/cp/sub/copy.txt`),
    uploaded: 'local/cp/sub/copy.txt',
    near: [['readdir here', (f) => f.readdir(`${L}/cp/sub`)], ['stat here', (f) => f.stat(`${L}/cp/sub/copy.txt`)]],
    shown: async (f) => assert.ok((await f.readdir(`${L}/cp/sub`)).includes('copy.txt')),
    undo: (f) => f.rm(`${L}/cp/sub/copy.txt`),
  },
  {
    name: 'a recursive removal', do: (f) => f.rm(`${L}/rm/sub`, true), removed: 'local/rm/sub/x.txt',
    near: [['readdir here', (f) => f.readdir(`${L}/rm`)], ['stat here', (f) => f.stat(`${L}/rm/sub`)]],
    shown: async (f) => assert.deepStrictEqual(await f.readdir(`${L}/rm`), ['keep.txt']),
  },
  {
    // The emptied directory stays, as on a local file system: a local entry until removed.
    name: 'the removal of a directory\'s last file', do: (f) => f.rm(`${L}/last/sub/only.txt`),
    removed: 'local/last/sub/only.txt', stays: true,
    near: [['readdir here', (f) => f.readdir(`${L}/last`)], ['stat here', (f) => f.stat(`${L}/last/sub`)]],
    shown: async (f) => assert.deepStrictEqual(await f.readdir(`${L}/last/sub`), []),
    undo: (f) => f.rm(`${L}/last/sub`, true),
  },
];

test('a local entry leaves the warm reads elsewhere in the repository answered at once', async () => {
  // Whether each read, made twice, is answered at once the second time, with what the first
  // call answered and, for a read elsewhere, what it answered before the step.
  const answered = async (f, reads, row, phase, before = new Map()) => {
    for (const [name, read, moves] of reads) {
      const first = await outcome(() => read(f));
      const warm = await warmOutcome(() => read(f));
      const got = sorted(plain(warm.result));
      assert.deepStrictEqual(got, sorted(plain(first.result)), `${row}, ${phase}: ${name}`);
      if (before.has(name) && !moves) assert.deepStrictEqual(got, before.get(name), `${row}, ${phase}: ${name} changed`);
      assert.strictEqual(warm.at_once, true, `${row}, ${phase}: ${name} answered at once`);
    }
  };
  // Whether the change this instance writes to holds `p` at the service.
  const held = async (f, p) => {
    const { changeId } = await f.currentChange('site');
    return (await server.command({ cmd: 'get_change', repo: 'site', change: changeId })).files[p] !== undefined;
  };
  for (const row of LOCAL_STEPS) {
    const other = await opened();
    for (const [, read] of row.near) await read(other).catch(() => {});
    const before = new Map();
    for (const [name, read] of ELSEWHERE) before.set(name, sorted(plain((await outcome(() => read(other))).result)));
    await row.do(other);
    await answered(other, ELSEWHERE, row.name, 'after the step', before);
    // What the local entry changes is still read the blocking way, and right.
    await row.shown(other);
    if (row.uploaded || row.removed) {
      const path = row.uploaded || row.removed;
      await until(async () => (await held(other, path)) === !!row.uploaded, `${row.name}: the service never took ${path} in`);
      await answered(other, row.stays ? ELSEWHERE : [...ELSEWHERE, ...row.near], row.name, 'after the upload', before);
    }
    if (row.undo) {
      await row.undo(other);
      await answered(other, [...ELSEWHERE, ...row.near], row.name, 'after the undoing step', before);
    }
  }
});
