'use strict';
// A seeded differential run of the path methods: the same random sequence of operations on a
// repository of this module (over tulv-dev-server) and on node:fs/promises in a folder on tmpfs,
// each call's outcome compared (value, or the kind of refusal), both trees compared every few
// operations, and at the end a second instance's view compared with what the service must hold.
// Modification times are each side's own clock, so what is compared is whether the calls between
// two stats of a path moved its time, and which way.
//
//   node --test tests/js/differential.test.js                   a few short seeds
//   TULVFS_DIFF_SEED=123 node --test tests/js/differential.test.js   one seed again
//   TULVFS_DIFF_SEEDS=40 TULVFS_DIFF_OPS=400 node --test ...        a long run
//
// Where this module differs from a local file system by design, the reference below does what
// the module documents, each difference with its reason.
const { test, after } = require('node:test');
const assert = require('node:assert');
const nodeFs = require('node:fs');
const fsp = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const R = '/acme/site';
const kSeeds = Number(process.env.TULVFS_DIFF_SEEDS || 3);
const kOps = Number(process.env.TULVFS_DIFF_OPS || 150);
const kCompareEvery = 8;
const NAMES = ['a', 'b', 'c', 'f', 'g', 'l'];
// Same-size texts, so that a rewrite keeps the size.
const TEXTS = ['one\n', 'two\n', 'six\n', 'ten\n', 'a longer line\n', ''];
const SEED_FILES = { 'a/f': 'one\n', 'a/b/g': 'two\n', 'b/c': 'six\n', 'f': 'ten\n', 'c/a/l': 'one\n' };
const SEED_LINKS = { 'l': 'a', 'a/l': 'f', 'b/a': '../nowhere' };

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// --- The kind of a refusal, from either side.

function moduleKind(message) {
  const table = [
    [/^path not found: /, 'ENOENT'],
    [/ not found in inode \d+$/, 'ENOENT'],
    [/^path already exists: /, 'EEXIST'],
    [/^path is a directory: /, 'EISDIR'],
    [/^inode \d+ is a directory$/, 'EISDIR'],
    [/^path is not a directory: /, 'ENOTDIR'],
    [/^inode \d+ is not a directory$/, 'ENOTDIR'],
    [/ is not empty$/, 'ENOTEMPTY'],
    [/^symlink loop resolving /, 'ELOOP'],
    [/^invalid argument: /, 'EINVAL'],
    // A link whose target leaves the repository reaches the organisation's directory, whose
    // names are repositories: a missing one is not found in the data layer's words.
    [/^repo '[^']*' not found$/, 'NOREPO'],
  ];
  for (const [re, kind] of table) if (re.test(message)) return kind;
  return `unmapped: ${message}`;
}

function nodeKind(error) {
  if (error.code === 'ERR_FS_EISDIR') return 'EISDIR';
  return error.code || `unmapped: ${error.message}`;
}

async function outcome(kindOf, run) {
  try {
    return { ok: true, value: await run() };
  } catch (e) {
    return { ok: false, kind: kindOf(e), message: e.message };
  }
}

// How many of the module's stats were answered at once on the JavaScript thread, and how many by
// the pool: a call answered at once has settled two microtask turns after it was made.
const statWays = { atOnce: 0, pool: 0 };

async function countingWay(promise) {
  let settled = false;
  promise.then(() => { settled = true; }, () => { settled = true; });
  await Promise.resolve();
  await Promise.resolve();
  statWays[settled ? 'atOnce' : 'pool']++;
  return promise;
}

// --- The two sides. Each op takes repository-relative paths.

function moduleSide(fs) {
  const p = (rel) => `${R}/${rel}`;
  const kind = (e) => moduleKind(e.message);
  const stats = (s) => ({ file: s.isFile, dir: s.isDirectory, link: s.isSymbolicLink, size: s.isDirectory ? null : s.size, mtime: s.mtime });
  return {
    writeText: (a, text) => outcome(kind, () => fs.writeText(p(a), text).then(() => undefined)),
    appendText: (a, text) => outcome(kind, () => fs.appendText(p(a), text).then(() => undefined)),
    mkdir: (a, recursive) => outcome(kind, () => fs.mkdir(p(a), recursive).then(() => undefined)),
    rm: (a, recursive, force) => outcome(kind, () => fs.rm(p(a), recursive, force).then(() => undefined)),
    mv: (a, b) => outcome(kind, () => fs.mv(p(a), p(b)).then(() => undefined)),
    cp: (a, b, recursive) => outcome(kind, () => fs.cp(p(a), p(b), recursive).then(() => undefined)),
    symlink: (target, a) => outcome(kind, () => fs.symlink(target, p(a)).then(() => undefined)),
    readdir: (a) => outcome(kind, async () => (await fs.readdir(p(a))).sort()),
    stat: (a) => outcome(kind, async () => stats(await countingWay(fs.stat(p(a))))),
    lstat: (a) => outcome(kind, async () => stats(await countingWay(fs.lstat(p(a))))),
    readText: (a) => outcome(kind, () => fs.readText(p(a))),
    readlink: (a) => outcome(kind, () => fs.readlink(p(a))),
    exists: (a) => outcome(kind, () => fs.exists(p(a))),
    realpath: (a) => outcome(kind, () => fs.realpath(p(a))),
  };
}

function nodeSide(top) {
  const root = path.join(top, 'acme', 'site');
  const p = (rel) => path.join(root, rel);
  // Where the name `rel` lands once the links on its way (and a final one, with `final`) are
  // spliced in as text, as the module resolves them; dangling ones too.
  async function landing(rel, final) {
    let parts = p(rel).split('/').filter(Boolean);
    let at = '/';
    for (let hops = 0; parts.length > 0;) {
      const name = parts.shift();
      const next = path.join(at, name);
      if ((parts.length > 0 || final) && hops < 40) {
        const st = await fsp.lstat(next).catch(() => null);
        if (st && st.isSymbolicLink()) {
          hops++;
          parts = [...path.resolve(at, await fsp.readlink(next)).split('/').filter(Boolean), ...parts];
          at = '/';
          continue;
        }
      }
      at = next;
    }
    return at;
  }
  // Nothing can be made, moved or removed outside a repository (the names above it are
  // repositories and organisations): the module refuses, each refusal in its own words.
  async function inside(rels, final) {
    for (const rel of rels) {
      const at = await landing(rel, final);
      if (at !== root && !at.startsWith(`${root}/`)) {
        throw Object.assign(new Error(`${rel} lies outside the repository`), { code: 'OUTSIDE' });
      }
    }
  }
  const changing = (rels, final, run) => async () => {
    await inside(rels, final);
    return run();
  };
  const stats = (s) => ({ file: s.isFile(), dir: s.isDirectory(), link: s.isSymbolicLink(), size: s.isDirectory() ? null : s.size, mtime: s.mtimeMs });
  // The module's whole-file write makes the missing directories above the file; a file or a
  // link, dangling or not, in their way is refused as a write below a file ("not a directory"),
  // as node's writeFile refuses it, where node's recursive mkdir says EEXIST or ENOTDIR, or
  // ENOENT for a dangling link.
  async function put(rel, text, append) {
    try {
      await fsp.mkdir(path.dirname(p(rel)), { recursive: true });
    } catch (e) {
      if (e.code === 'EEXIST' || e.code === 'ENOTDIR' || e.code === 'ENOENT') e.code = 'ENOTDIR';
      throw e;
    }
    await (append ? fsp.appendFile(p(rel), text) : fsp.writeFile(p(rel), text));
  }
  // The module's cp: a file's content (links followed) written as `put` writes; a directory
  // only with `recursive`, to a destination that must not exist, its links copied as links.
  // (node's cp merges into an existing directory and copies a top-level link as a link.)
  async function cp(a, b, recursive) {
    const st = await fsp.stat(p(a));
    if (!st.isDirectory()) return put(b, await fsp.readFile(p(a)), false);
    if (!recursive) throw Object.assign(new Error('is a directory'), { code: 'EISDIR' });
    const src = await fsp.realpath(p(a));
    const dstParent = await fsp.realpath(path.dirname(p(b))).catch(() => null);
    const dst = dstParent && path.join(dstParent, path.basename(p(b)));
    // A destination below the source is refused; the source itself is an existing destination.
    if (dst && dst.startsWith(`${src}/`)) {
      throw Object.assign(new Error('into itself'), { code: 'EINVAL' });
    }
    const pending = [[a, b]];
    while (pending.length > 0) {
      const [s, d] = pending.pop();
      await fsp.mkdir(p(d));
      for (const e of await fsp.readdir(p(s), { withFileTypes: true })) {
        const sc = `${s}/${e.name}`;
        const dc = `${d}/${e.name}`;
        if (e.isSymbolicLink()) await fsp.symlink(await fsp.readlink(p(sc)), p(dc));
        else if (e.isDirectory()) pending.push([sc, dc]);
        else await put(dc, await fsp.readFile(p(sc)), false);
      }
    }
    return undefined;
  }
  return {
    writeText: (a, text) => outcome(nodeKind, changing([a], true, () => put(a, text, false))),
    appendText: (a, text) => outcome(nodeKind, changing([a], true, () => put(a, text, true))),
    mkdir: (a, recursive) => outcome(nodeKind, changing([a], false, async () => {
      // node's recursive mkdir of a path whose last name is a file says nothing.
      if (recursive && (await fsp.lstat(p(a)).then((s) => !s.isDirectory(), () => false))) {
        const s = await fsp.stat(p(a)).catch(() => null);
        if (!s || !s.isDirectory()) throw Object.assign(new Error('exists'), { code: 'EEXIST' });
      }
      try {
        await fsp.mkdir(p(a), { recursive });
      } catch (e) {
        // A file in the way of the directories to make is "already exists" in this module.
        if (recursive && e.code === 'ENOTDIR') e.code = 'EEXIST';
        throw e;
      }
      return undefined;
    })),
    rm: (a, recursive, force) => outcome(nodeKind, changing([a], false, async () => {
      try {
        return await fsp.rm(p(a), { recursive, force });
      } catch (e) {
        // Nothing lies below a file: the module finds no such name, which force lets pass.
        if (force && e.code === 'ENOTDIR') return undefined;
        throw e;
      }
    })),
    mv: (a, b) => outcome(nodeKind, changing([a, b], false, () => fsp.rename(p(a), p(b)))),
    cp: (a, b, recursive) => outcome(nodeKind, changing([b], true, () => cp(a, b, recursive))),
    symlink: (target, a) => outcome(nodeKind, changing([a], false, () => fsp.symlink(target, p(a)))),
    readdir: (a) => outcome(nodeKind, async () => (await fsp.readdir(p(a))).sort()),
    stat: (a) => outcome(nodeKind, async () => stats(await fsp.stat(p(a)))),
    lstat: (a) => outcome(nodeKind, async () => stats(await fsp.lstat(p(a)))),
    readText: (a) => outcome(nodeKind, () => fsp.readFile(p(a), 'utf8')),
    readlink: (a) => outcome(nodeKind, () => fsp.readlink(p(a))),
    // Any failure of the resolution reads as false, as in the module.
    exists: (a) => outcome(nodeKind, () => fsp.stat(p(a)).then(() => true, () => false)),
    // Both name the entry from the top of the tree: the module's root is the folder above
    // /acme/site here.
    realpath: (a) => outcome(nodeKind, async () => (await fsp.realpath(p(a))).slice(top.length) || '/'),
  };
}

// Refusals whose kind differs by design: [operation, this module's kind, node's kind, reason].
const KIND_DIFFERENCES = [
  // A path below a file: node's walk stops at the file (ENOTDIR); the module finds no such name.
  ['*', 'ENOENT', 'ENOTDIR', 'nothing lies below a file, so the name is not found'],
  // A link whose target leaves the repository names a repository of the organisation: a
  // missing one is not found; where a directory is to be made at the link's name, node finds
  // the name taken before it looks where the link leads.
  ['*', 'NOREPO', 'ENOENT', 'a path through a link out of the repository names a missing repository'],
  ['mkdir', 'NOREPO', 'EEXIST', 'the module follows the link at the name first'],
  ['cp', 'NOREPO', 'EEXIST', 'the module follows the link at the name first'],
  // Making a directory at a name that holds a link loop: the module follows the name first and
  // meets the loop; node finds the name taken.
  ['mkdir', 'ELOOP', 'EEXIST', 'the module follows the link at the name first'],
  ['cp', 'ELOOP', 'EEXIST', 'the module follows the link at the name first'],
];

// How often each documented difference was met, shown at the end of a run.
const differencesMet = new Map();

function countDifference(name) {
  differencesMet.set(name, (differencesMet.get(name) || 0) + 1);
}

function kindsAgree(op, mine, theirs) {
  if (mine === theirs) return true;
  if (theirs === 'OUTSIDE') {
    countDifference('outside the repository');
    return true;
  }
  const found = KIND_DIFFERENCES.find(([o, m, n]) => (o === '*' || o === op) && m === mine && n === theirs);
  if (found) countDifference(found.slice(0, 3).join(' '));
  return found !== undefined;
}

// --- Modification times.

// The times each side showed at the last stat of a path (by the method that took it), dropped
// when a stat fails. Between two stats, a side's time moves exactly when a call changed what the
// path names (content or entries written, made, removed or moved there), and the module's moves
// the way node's does: forward, or back to an older entry's time moved in.
const timesCompared = { kept: 0, forward: 0, back: 0 };

function timeChecker() {
  const last = new Map();
  return (op, rel, a, b, where) => {
    const key = `${op} ${rel}`;
    if (!a.ok || !b.ok) {
      last.delete(key);
      return;
    }
    const now = { mine: a.value.mtime, theirs: b.value.mtime };
    const before = last.get(key);
    last.set(key, now);
    if (!before) return;
    const call = `${op}(${JSON.stringify(rel)})`;
    const moved = (side) => (now[side] === before[side] ? 'kept' : now[side] > before[side] ? 'forward' : 'back');
    assert.strictEqual(moved('mine'), moved('theirs'),
      `${call}: the module's mtime ${moved('mine')} (${before.mine} -> ${now.mine}), node's ${moved('theirs')}; ${where()}`);
    timesCompared[moved('mine')]++;
  };
}

// Gives every seeded entry below `dir` (and `dir`) one modification time, as the module shows one
// for every entry it met at the service and never changed: the time it entered the repository.
// Seeded a moment apart, node's entries would show a time moved by a move of one onto another
// where the module's shows it kept.
function seededAtOneTime(dir, at = new Date(Date.now() - 1000)) {
  for (const e of nodeFs.readdirSync(dir, { withFileTypes: true })) {
    const entry = path.join(dir, e.name);
    if (e.isDirectory()) seededAtOneTime(entry, at);
    else nodeFs.lutimesSync(entry, at, at);
  }
  nodeFs.lutimesSync(dir, at, at);
}

// --- Trees: { path: 'dir' | 'file:content' | 'link:target' }.

async function moduleTree(fs) {
  const out = {};
  const pending = [''];
  while (pending.length > 0) {
    const rel = pending.pop();
    for (const e of await fs.readdirWithFileTypes(rel ? `${R}/${rel}` : R)) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory) {
        out[r] = 'dir';
        pending.push(r);
      } else if (e.isSymbolicLink) {
        out[r] = `link:${await fs.readlink(`${R}/${r}`)}`;
      } else {
        out[r] = `file:${await fs.readText(`${R}/${r}`)}`;
      }
    }
  }
  return out;
}

async function nodeTree(root) {
  const out = {};
  const pending = [''];
  while (pending.length > 0) {
    const rel = pending.pop();
    for (const e of await fsp.readdir(path.join(root, rel), { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) {
        out[r] = 'dir';
        pending.push(r);
      } else if (e.isSymbolicLink()) {
        out[r] = `link:${await fsp.readlink(path.join(root, r))}`;
      } else {
        out[r] = `file:${await fsp.readFile(path.join(root, r), 'utf8')}`;
      }
    }
  }
  return out;
}

// The service stores no directories: one that holds no file or link anywhere below it exists
// only in the instance that made it (or that saw its last file go).
function withoutEmptyDirs(tree) {
  const out = {};
  for (const [p, v] of Object.entries(tree)) {
    if (v !== 'dir' || Object.entries(tree).some(([q, w]) => w !== 'dir' && q.startsWith(`${p}/`))) out[p] = v;
  }
  return out;
}

// --- The random sequence.

function generator(rand) {
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const relPath = () => {
    const depth = rand() < 0.5 ? 1 : rand() < 0.7 ? 2 : 3;
    const parts = [];
    for (let i = 0; i < depth; i++) parts.push(pick(NAMES));
    return parts.join('/');
  };
  const linkTarget = (at) => {
    const depth = at.split('/').length - 1;
    const up = depth > 0 && rand() < 0.4 ? '../' : '';
    return rand() < 0.15 ? 'nowhere' : `${up}${rand() < 0.3 ? relPath() : pick(NAMES)}`;
  };
  const ops = [
    [8, () => ['writeText', relPath(), pick(TEXTS)]],
    [4, () => ['appendText', relPath(), pick(TEXTS)]],
    [4, () => ['mkdir', relPath(), rand() < 0.5]],
    [5, () => ['rm', relPath(), rand() < 0.5, rand() < 0.3]],
    [8, () => ['mv', relPath(), relPath()]],
    [3, () => ['cp', relPath(), relPath(), rand() < 0.6]],
    [3, () => { const at = relPath(); return ['symlink', linkTarget(at), at]; }],
    [3, () => ['readdir', relPath()]],
    [3, () => ['stat', relPath()]],
    [3, () => ['lstat', relPath()]],
    [4, () => ['readText', relPath()]],
    [1, () => ['readlink', relPath()]],
    [1, () => ['exists', relPath()]],
    [1, () => ['realpath', relPath()]],
  ];
  const total = ops.reduce((n, [w]) => n + w, 0);
  return () => {
    let r = rand() * total;
    for (const [w, make] of ops) {
      if ((r -= w) < 0) return make();
    }
    return ops[0][1]();
  };
}

const tmpBase = nodeFs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();
const folders = [];
after(() => {
  for (const f of folders) nodeFs.rmSync(f, { recursive: true, force: true });
  console.log(`differences met: ${JSON.stringify(Object.fromEntries(differencesMet))}`);
  console.log(`the module's stats: ${statWays.atOnce} answered at once, ${statWays.pool} by the pool`);
  console.log(`mtimes compared between two stats: ${JSON.stringify(timesCompared)}`);
});

async function runSeed(seed) {
  const server = await startDevServer({
    org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: SEED_FILES, seedLinks: SEED_LINKS,
  });
  const open = () => new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
  // Laid out as the module's paths are, so that a link whose target leaves the repository
  // reaches the same names above it (the organisation's folder, then the root).
  const top = nodeFs.mkdtempSync(path.join(tmpBase, 'tulvfs-diff-'));
  folders.push(top);
  const root = path.join(top, 'acme', 'site');
  nodeFs.mkdirSync(root, { recursive: true });
  for (const [rel, text] of Object.entries(SEED_FILES)) {
    nodeFs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    nodeFs.writeFileSync(path.join(root, rel), text);
  }
  for (const [rel, target] of Object.entries(SEED_LINKS)) nodeFs.symlinkSync(target, path.join(root, rel));
  seededAtOneTime(root);

  const fs = open();
  const mine = moduleSide(fs);
  const theirs = nodeSide(top);
  const next = generator(mulberry32(seed));
  const done = [];
  const checkTime = timeChecker();
  const where = () => `seed ${seed}, after:\n  ${done.slice(-12).join('\n  ')}`;
  try {
    assert.deepStrictEqual(await moduleTree(fs), await nodeTree(root), `seed ${seed}: the seeded trees differ`);
    for (let i = 0; i < kOps; i++) {
      const [op, ...args] = next();
      const a = await mine[op](...args);
      const b = await theirs[op](...args);
      const call = `${op}(${args.map((x) => JSON.stringify(x)).join(', ')})`;
      done.push(`${call} -> ${a.ok ? JSON.stringify(a.value) : a.message}`);
      if (op === 'stat' || op === 'lstat') {
        // Asked again with nothing between, whichever way each call went (at once or by the
        // pool), the answer is the same, its time too.
        assert.deepStrictEqual(await mine[op](...args), a, `${call} asked again; ${where()}`);
        checkTime(op, args[0], a, b, where);
        if (a.ok) delete a.value.mtime;
        if (b.ok) delete b.value.mtime;
      }
      assert.strictEqual(a.ok, b.ok, `${call}: the module ${a.ok ? 'did it' : `refused: ${a.message}`}, node ${b.ok ? 'did it' : `refused: ${b.message}`}; ${where()}`);
      if (a.ok) {
        assert.deepStrictEqual(a.value, b.value, `${call}: values differ; ${where()}`);
      } else {
        assert.ok(kindsAgree(op, a.kind, b.kind), `${call}: refused as ${a.kind} (${a.message}), node as ${b.kind}; ${where()}`);
      }
      // The entries the call named and their directories, looked at again after every call, so
      // that the calls between two looks are few and their effect on the times is checked.
      const named = op === 'symlink' ? [args[1]] : op === 'mv' || op === 'cp' ? args.slice(0, 2) : [args[0]];
      for (const rel of new Set(named.flatMap((r) => (r.includes('/') ? [r, path.dirname(r)] : [r])))) {
        const c = await mine.lstat(rel);
        const d = await theirs.lstat(rel);
        assert.strictEqual(c.ok, d.ok, `lstat(${JSON.stringify(rel)}) after ${call}: ${c.message || d.message}; ${where()}`);
        checkTime('lstat', rel, c, d, where);
        if (c.ok) {
          delete c.value.mtime;
          delete d.value.mtime;
          assert.deepStrictEqual(c.value, d.value, `lstat(${JSON.stringify(rel)}) after ${call}; ${where()}`);
        }
      }
      if ((i + 1) % kCompareEvery === 0) {
        assert.deepStrictEqual(await moduleTree(fs), await nodeTree(root), `the trees differ; ${where()}`);
      }
    }
    const expected = await nodeTree(root);
    assert.deepStrictEqual(await moduleTree(fs), expected, `the trees differ at the end; ${where()}`);
    // A second instance on the same change sees only what reached the service.
    const second = open();
    await second.editChange('site', null, (await fs.currentChange('site')).changeId);
    assert.deepStrictEqual(await moduleTree(second), withoutEmptyDirs(expected), `a second instance differs; ${where()}`);
  } finally {
    await server.stop();
  }
}

const fixed = process.env.TULVFS_DIFF_SEED;
const seeds = fixed !== undefined
  ? [Number(fixed)]
  : Array.from({ length: kSeeds }, () => Math.floor(Math.random() * 2 ** 31));

for (const seed of seeds) {
  test(`the path methods do what node:fs does on tmpfs (seed ${seed})`, { timeout: 600000 }, async (t) => {
    t.diagnostic(`seed ${seed}: TULVFS_DIFF_SEED=${seed} repeats it`);
    console.log(`differential seed ${seed}`);
    await runSeed(seed);
  });
}
