'use strict';
// A model-based stress run of one TulvFileSystem against tulv-dev-server.
//
// Writers run concurrently in one repository, each in its own subtree ("w0" .. "w15"), doing
// random writes, appends, mkdir, mv, rm, cp and symlinks one after the other. Meanwhile the
// service injects transient failures (UNAVAILABLE bursts that the client retries, refusals of
// ApplyOps that reach the caller, delays, held calls, ended realtime streams) and an external
// writer changes the same change below "ext", sometimes while a write of ours is held, so that
// it turns stale. The mix holds empty writes (new files and rewrites to empty) and concurrent
// appends to a file that does not exist yet; right after such a call resolves, the service must
// hold its outcome. At each quiet point (all writers idle) the service's files must equal the
// model at once: every resolved write with its bytes, links as links, nothing else. A second
// file system instance that follows the first one's change (switched to it with editChange)
// reads the whole repository, which must be the same files and links, with no empty directory,
// as the service stores none. Then every entry of the model is read back through the first
// file system.
//
// A call that rejects is checked against the model: the refusals the run provokes (a stale
// write, an inode detached by a reset of the local state, an injected refusal) are allowed,
// and the writer then makes the model's state true again (repeats a write, writes an append's
// expected result, looks at the service to see whether a move took place); anything else fails
// the run. Every run prints its seed on failure; repeat it by hand, and longer:
//
//   node tests/js/stress_engine.js --seed 7 --ops 20000 [--writers 16] [--verbose]
//     [--chaos none | --chaos burst,refuse,delay,hold,ext,streams]
//   STRESS_SEED=7 STRESS_OPS=20000 node tests/js/stress_engine.js
//
// A rival instance, switched to the same change, writes beside the writers below "rival": new
// files, rewrites and appends, so that its calls and the writers' turn stale against each other.
// Its calls are never repeated: at the next quiet point the service must hold exactly what its
// resolved calls wrote, and nothing of a call that rejected. Only a refusal for want of the
// service (unavailable, deadline) keeps content for later; such a call is then repeated until it
// resolves. STRESS_RIVAL=0 leaves the rival out.
// STRESS_PARANOID=1 compares a writer's subtree at the service with its model before each of
// its operations, which pins a fault down to the operation that made it. STRESS_LONG_FOLLOWER=1
// reads each quiet point through one instance that follows the change from the start, instead
// of a new one each time.
const assert = require('node:assert');
const nodeFs = require('node:fs');
const os = require('node:os');
const posix = require('node:path').posix;
const nodePath = require('node:path');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { Rng, WriterModel, isUnder } = require('./stress_model.js');

const ORG = 'acme';
const REPO = 'site';
const ROOT = `/${ORG}/${REPO}`;
const INJECTED = 'refused by the stress run';
const SEED_FILES = { 'README.md': 'stress repository\n', 'ext/base.txt': 'base\n' };
const MODE_FILE = 100644;
const MODE_LINK = 120000;

// Refusals that a writer may meet and then repairs. A stale write names the other writer; a
// reset of the local state detaches the inodes a call holds; an injected refusal carries our
// text; a stale rejection whose refresh failed comes back as the service's own status text.
const TRANSIENT = [
  /^write is stale because the change was updated by another writer$/,
  /^inode \d+ is stale \(detached\)$/,
  /expected_last_op_id does not match current change state/,
  // A reset evicts the unreferenced ancestors of an inode that a call holds: walking up from it
  // then finds a record missing.
  /^internal tulv bug: itable lookup failed on active inode \(at /,
  new RegExp(INJECTED),
];
// A walk (recursive cp or rm) may also meet a local directory that a reset dropped meanwhile.
const WALK_TRANSIENT = [...TRANSIENT, /^path not found: /, /' not found in inode \d+$/];

class ModelViolation extends Error {}
class FollowerMoved extends Error {}

// Far above what an operation takes even behind held calls and retries: a hang fails the run
// with its seed instead of the test's time-out.
const OP_TIMEOUT_MS = 90000;

function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new ModelViolation(`${what}: no answer after ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

function isTransient(error, walk = false) {
  return (walk ? WALK_TRANSIENT : TRANSIENT).some((re) => re.test(error.message));
}

function preview(buf) {
  if (buf === undefined) return 'absent';
  const text = buf.toString('utf8');
  const head = JSON.stringify(text.length > 60 ? `${text.slice(0, 60)}…` : text);
  return `${buf.length} bytes ${head}`;
}

const abs = (rel) => `${ROOT}/${rel}`;

// Repeats `fn` while it rejects with a transient refusal; other refusals are model violations.
async function untilDone(what, fn, { walk = false, attempts = 50 } = {}) {
  let last;
  for (let i = 0; i < attempts; i++) {
    try {
      return await fn();
    } catch (e) {
      if (!isTransient(e, walk)) throw new ModelViolation(`${what}: unexpected refusal: ${e.message}`);
      last = e;
    }
  }
  throw new ModelViolation(`${what}: still refused after ${attempts} attempts: ${last.message}`);
}

class Run {
  constructor({ seed, ops, writers = 16, opsPerRound = 12, chaos = null, verbose = false, log = console.log }) {
    // The kinds of fault to inject (all when null), for narrowing a failure down by hand.
    this.chaosKinds = chaos;
    this.longFollower = Boolean(process.env.STRESS_LONG_FOLLOWER);
    this.withRival = process.env.STRESS_RIVAL !== '0';
    // What the rival's resolved calls left at the service: path -> bytes.
    this.rivalFiles = new Map();
    this.rivalCounter = 0;
    this.seed = seed >>> 0;
    this.totalOps = ops;
    this.writerCount = writers;
    this.opsPerRound = opsPerRound;
    this.verbose = verbose;
    this.log = log;
    this.rng = new Rng(this.seed);
    this.stats = { ops: 0, refusals: 0, repairs: 0, vanished: 0, faults: {}, quietPoints: 0 };
    this.trail = [];
  }

  count(what) {
    this.stats[what] = (this.stats[what] || 0) + 1;
  }

  note(line) {
    this.trail.push(line);
    if (this.trail.length > 400) this.trail.splice(0, this.trail.length - 300);
    if (this.verbose) this.log(line);
  }

  async start() {
    const { TulvFileSystem } = require('../..');
    const seedDir = nodeFs.mkdtempSync(nodePath.join(os.tmpdir(), 'tulvfs-stress-'));
    const seedFiles = { ...SEED_FILES };
    for (let i = 0; i < this.writerCount; i++) seedFiles[`w${i}/keep.txt`] = `writer ${i}\n`;
    for (const [name, content] of Object.entries(seedFiles)) {
      nodeFs.mkdirSync(nodePath.dirname(nodePath.join(seedDir, name)), { recursive: true });
      nodeFs.writeFileSync(nodePath.join(seedDir, name), content);
    }
    this.server = await startDevServer({ org: ORG, repos: [REPO], apiKey: 'k1', seedDir });
    nodeFs.rmSync(seedDir, { recursive: true });
    this.instance = (name) => new TulvFileSystem({
      org: ORG, apiKey: 'k1', repos: [{ name: REPO }],
      apiBaseUrl: this.server.rest, vcsUrl: `http://${this.server.grpc}`,
      telemetry: { logLevel: process.env.STRESS_LOG || 'warn' },
    }, (record) => {
      // Warnings (a dropped buffer entry, a write applied but not confirmed) go into the trail
      // that a failure prints, next to the calls around them.
      if (record.message.includes(INJECTED) || record.target.endsWith("::retry")) return;
      this.note(`  log ${name}${record.level} ${record.target}: ${record.message} ${JSON.stringify(record.fields)}`);
    });
    this.fs = this.instance('');

    this.baseline = new Map(Object.entries(seedFiles).map(([k, v]) => [k, Buffer.from(v)]));
    this.writers = [];
    for (let i = 0; i < this.writerCount; i++) {
      const model = new WriterModel(`w${i}`);
      model.setFile(`w${i}/keep.txt`, Buffer.from(`writer ${i}\n`));
      this.writers.push({ id: i, model, rng: new Rng(this.seed * 31 + i + 1), keep: `w${i}/keep.txt` });
    }
    // The first write forks the change that every later write goes to; the external writer
    // writes to that change too.
    await this.fs.writeText(abs('ext/forked.txt'), 'forked\n');
    this.change = (await this.fs.currentChange(REPO)).changeId;
    this.ext = new Map([['ext/base.txt', Buffer.from('base\n')], ['ext/forked.txt', Buffer.from('forked\n')]]);
    this.extCounter = 0;
    // Whether the external writer's last operations may be in no commit yet: the service's
    // readers see a change's commit, which a snapshot makes (each of our uploads takes one).
    this.extUnsnapshotted = false;
    this.baseline.delete('ext/base.txt');
    for (const w of this.writers) this.baseline.delete(w.keep);
    // Realtime streams open before the chaos starts, so that the external writer's operations
    // are followed from the start.
    for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
      const r = await this.server.command({ cmd: 'wait_open_streams', method, count: 1, timeout_ms: 20000 });
      assert.ok(r.reached, `${method} stream open`);
    }
    if (this.longFollower) {
      this.follower = this.instance('follower ');
      await this.follower.editChange(REPO, null, this.change);
    }
    if (this.withRival) {
      this.rival = this.instance('rival ');
      await this.rival.editChange(REPO, null, this.change);
      this.rivalRng = new Rng(this.seed * 131 + 7);
    }
  }

  async stop() {
    if (this.server) await this.server.stop();
    this.server = null;
    this.fs = null;
    this.follower = null;
    this.rival = null;
  }

  // --- The service's view.

  async serviceFiles() {
    const answer = await this.server.command({ cmd: 'get_change', repo: REPO, change: this.change });
    const files = new Map();
    for (const [p, v] of Object.entries(answer.files)) {
      files.set(p, typeof v === 'string' ? Buffer.from(v, 'utf8') : Buffer.from(v.base64, 'base64'));
    }
    return { files, modes: answer.modes };
  }

  expected() {
    const files = new Map(this.baseline);
    const modes = new Map([...this.baseline.keys()].map((p) => [p, MODE_FILE]));
    for (const [p, data] of [...this.ext, ...this.rivalFiles]) {
      files.set(p, data);
      modes.set(p, MODE_FILE);
    }
    for (const w of this.writers) {
      for (const [p, e] of w.model.entries) {
        files.set(p, e.kind === 'file' ? e.data : Buffer.from(e.target));
        modes.set(p, e.kind === 'file' ? MODE_FILE : MODE_LINK);
      }
    }
    return { files, modes };
  }

  // The paths (those `only` keeps) where `actual` differs from `expected`, each with both sides.
  static differences(expected, actual, who = 'service has', only = () => true) {
    const out = [];
    for (const [p, data] of expected.files) {
      if (!only(p)) continue;
      const got = actual.files.get(p);
      if (!got || !got.equals(data)) out.push(`${p}: expected ${preview(data)}, ${who} ${preview(got)}`);
      else if (expected.modes.has(p) && actual.modes[p] !== expected.modes.get(p)) {
        out.push(`${p}: expected mode ${expected.modes.get(p)}, ${who} ${actual.modes[p]}`);
      }
    }
    for (const [p, got] of actual.files) {
      if (only(p) && !expected.files.has(p)) out.push(`${p}: not in the model, ${who} ${preview(got)}`);
    }
    return out;
  }

  // The outcome of a resolved call is at the service before its promise settled: `p` holds
  // `want` there now, as a file.
  async confirmAtService(p, want, what) {
    const { files, modes } = await this.serviceFiles();
    const got = files.get(p);
    if (!got?.equals(want) || modes[p] !== MODE_FILE) {
      throw new ModelViolation(`${what}: resolved, but the service holds ${preview(got)} (mode ${modes[p]}), expected ${preview(want)}`);
    }
  }

  // A second instance, switched to the change, reads the repository (or its directory `top`) at
  // the change's commit: each file's bytes and each link's target text by path, their modes, and
  // the directories it lists empty. The instance is new for each reading, unless
  // STRESS_LONG_FOLLOWER keeps one that follows the change from the start and is switched to it
  // again for each reading. A read that meets a reset of the instance's own view (a listed entry
  // gone, a detached inode), or that ends at another commit, starts over.
  async followerView(top = '') {
    for (let attempt = 1; ; attempt++) {
      const fs = this.longFollower ? this.follower : this.instance('follower ');
      try {
        return await this.followerRead(fs, top);
      } catch (e) {
        if (!(e instanceof FollowerMoved) && !isTransient(e, true)) throw new ModelViolation(`follower: ${e.message}`);
        if (attempt === 10) throw new ModelViolation(`follower: still no steady reading: ${e.message}`);
        this.count('followerRepeats');
        this.note(`  follower reads again: ${e.message}`);
      }
    }
  }

  async followerRead(fs, top) {
    const serviceCommit = async () => (await this.server.command({ cmd: 'get_change', repo: REPO, change: this.change })).commit;
    const followerCommit = async () => (await fs.currentChange(REPO)).commitOid;
    await fs.editChange(REPO, null, this.change);
    // A follower switched to the change it already follows can be left at an older commit while
    // its watcher still acts on earlier events; it reads once it holds the change's commit.
    const deadline = Date.now() + 20000;
    for (let behind = false; ;) {
      const [at, want] = [await followerCommit(), await serviceCommit()];
      if (at === want) break;
      if (!behind) this.count('followerBehind');
      behind = true;
      if (Date.now() > deadline) throw new ModelViolation(`the follower stays at commit ${at}, the change is at ${want}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const files = new Map();
    const modes = {};
    const emptyDirs = [];
    const walk = async (dir) => {
      const listed = await fs.readdirWithFileTypes(dir === '' ? ROOT : abs(dir));
      if (listed.length === 0 && dir !== '') emptyDirs.push(dir);
      await Promise.all(listed.map(async (e) => {
        const p = dir === '' ? e.name : `${dir}/${e.name}`;
        if (e.isDirectory) {
          await walk(p);
        } else if (e.isSymbolicLink) {
          files.set(p, Buffer.from(await fs.readlink(abs(p))));
          modes[p] = MODE_LINK;
        } else {
          files.set(p, await fs.readBytes(abs(p)));
          modes[p] = MODE_FILE;
        }
      }));
    };
    await walk(top);
    const [at, want] = [await followerCommit(), await serviceCommit()];
    if (at !== want) throw new FollowerMoved(`the follower moved to commit ${at} while reading, the change is at ${want}`);
    return { files, modes, emptyDirs };
  }

  // For a failure's message: how an instance new to the change reads `paths`.
  async freshReads(expected, paths) {
    const fs = this.instance('new ');
    await fs.editChange(REPO, null, this.change);
    const out = [];
    for (const p of paths) {
      let got;
      try {
        got = (await fs.lstat(abs(p))).isSymbolicLink ? Buffer.from(await fs.readlink(abs(p))) : await fs.readBytes(abs(p));
      } catch (e) {
        got = e.message;
      }
      const want = expected.files.get(p);
      out.push(`${p}: ${Buffer.isBuffer(got) ? (want?.equals(got) ? 'as the model' : preview(got)) : got}`);
    }
    return `\n  ${out.join('\n  ')}`;
  }

  // Debugging aid: the writer's subtree at the service against its model, right now.
  async checkSubtree(w, when) {
    const { files } = await this.serviceFiles();
    const diff = [];
    for (const [p, e] of w.model.entries) {
      const want = e.kind === 'file' ? e.data : Buffer.from(e.target);
      if (!files.get(p)?.equals(want)) diff.push(`${p}: want ${preview(want)}, have ${preview(files.get(p))}`);
    }
    for (const p of files.keys()) if (isUnder(p, w.model.root) && !w.model.entries.has(p)) diff.push(`${p}: extra`);
    if (diff.length) throw new ModelViolation(`${when}: w${w.id} differs: ${diff.join('; ')}`);
  }

  // --- One writer's operations.

  async runWriter(w, count) {
    for (let i = 0; i < count; i++) {
      const op = this.chooseOp(w);
      this.stats.ops += 1;
      if (process.env.STRESS_PARANOID) await this.checkSubtree(w, `before w${w.id}#${w.model.counter} ${op}`);
      this.note(`w${w.id}#${w.model.counter} ${op}`);
      await withTimeout(this[`op_${op}`](w), OP_TIMEOUT_MS, `w${w.id} ${op}`);
    }
  }

  chooseOp(w) {
    const m = w.model;
    const files = m.files().length;
    const crowded = m.entries.size > 40;
    return w.rng.weighted({
      writeNew: crowded ? 4 : 20,
      overwrite: files > 0 ? 12 : 0,
      append: files > 0 ? 12 : 0,
      mkdir: 6,
      mv: 10,
      rm: crowded ? 30 : 7,
      cpFile: files > 0 ? 6 : 0,
      cpTree: crowded ? 0 : 3,
      symlink: 7,
      read: 6,
      refused: 4,
      writeEmpty: 4,
      appendNew: 4,
    });
  }

  // A directory to put something in: a sure one, or with `anyDir` a maybe one, now and then
  // with a new chain of directories below it.
  pickParent(w, { anyDir = true, chain = true } = {}) {
    const m = w.model;
    const dirs = [...m.sureDirs(), ...(anyDir ? m.maybeDirs : [])];
    let dir = w.rng.pick(dirs);
    if (chain && w.rng.chance(0.25)) {
      for (let n = 1 + w.rng.int(2); n > 0; n--) dir = `${dir}/${m.fresh('d')}`;
    }
    return dir;
  }

  async writeContent(p, data, rng) {
    const how = rng.int(4);
    if (how === 0) return this.fs.writeBytes(abs(p), data);
    const text = data.toString('utf8');
    if (how === 1 && Buffer.from(text).equals(data)) return this.fs.writeText(abs(p), text);
    if (how === 2) return this.fs.writeText(abs(p), data.toString('hex'), 'hex');
    return this.fs.writeText(abs(p), data.toString('base64'), 'base64');
  }

  // A write that must end with `data` in `p`: repeated while refused for a transient reason.
  async putFile(w, p, data, what) {
    let refused = false;
    await untilDone(what, async () => {
      try {
        await this.writeContent(p, data, w.rng);
      } catch (e) {
        refused = true;
        this.stats.refusals += 1;
        this.note(`  w${w.id} refused: ${e.message}`);
        throw e;
      }
    });
    if (refused) this.stats.repairs += 1;
    w.model.setFile(p, data);
    this.note(`  w${w.id} ok ${what} (${data.length} bytes)`);
  }

  async op_writeNew(w) {
    const p = `${this.pickParent(w)}/${w.model.fresh('f')}`;
    await this.putFile(w, p, w.rng.content(), `write ${p}`);
  }

  async op_overwrite(w) {
    const p = w.rng.pick(w.model.files());
    await this.putFile(w, p, w.rng.content(), `overwrite ${p}`);
  }

  async op_append(w) {
    const p = w.rng.pick(w.model.files());
    const old = w.model.entries.get(p).data;
    const data = w.rng.content().subarray(0, 1 + w.rng.int(200));
    const whole = Buffer.concat([old, data]);
    try {
      if (w.rng.chance(0.5)) await this.fs.appendBytes(abs(p), data);
      else await this.fs.appendText(abs(p), data.toString('hex'), 'hex');
      w.model.setFile(p, whole);
      this.note(`  w${w.id} ok append ${p} (${whole.length} bytes)`);
    } catch (e) {
      if (!isTransient(e)) throw new ModelViolation(`append ${p}: unexpected refusal: ${e.message}`);
      this.stats.refusals += 1;
      this.note(`  w${w.id} append refused: ${e.message}`);
      // The refused append may still be buffered and flushed later: writing the whole expected
      // content makes the outcome one, whichever happens.
      await this.putFile(w, p, whole, `append ${p} (repair)`);
    }
  }

  // An empty write, to a new file or over an existing one: the service holds the empty file at
  // once, as it would hold any other content.
  async op_writeEmpty(w) {
    const existing = w.model.files();
    const p = existing.length > 0 && w.rng.chance(0.5)
      ? w.rng.pick(existing)
      : `${this.pickParent(w)}/${w.model.fresh('f')}`;
    const what = `write empty ${p}`;
    await this.putFile(w, p, Buffer.alloc(0), what);
    await this.confirmAtService(p, Buffer.alloc(0), what);
  }

  // Several appends at once to a file that does not exist yet: one of them makes it, and every
  // line lands exactly once, in some order.
  async op_appendNew(w) {
    const p = `${this.pickParent(w, { anyDir: false })}/${w.model.fresh('f')}`;
    const count = 1 + w.rng.int(8);
    const lines = Array.from({ length: count }, (_, i) => `w${w.id} ${posix.basename(p)} line ${i}\n`);
    const what = `${count} appends at once to the missing ${p}`;
    this.note(`  w${w.id} ${what}`);
    const results = await Promise.allSettled(lines.map((line, i) => (i % 2 === 0
      ? this.fs.appendText(abs(p), line)
      : this.fs.appendBytes(abs(p), Buffer.from(line)))));
    const refused = new Set();
    for (const [i, r] of results.entries()) {
      if (r.status === 'fulfilled') continue;
      if (!isTransient(r.reason)) throw new ModelViolation(`${what}: line ${i}: unexpected refusal: ${r.reason.message}`);
      this.stats.refusals += 1;
      this.note(`  w${w.id} append of line ${i} refused: ${r.reason.message}`);
      refused.add(i);
    }
    const text = await untilDone(`read ${p}`, async () => {
      try {
        return await this.fs.readText(abs(p));
      } catch (e) {
        if (refused.size === count && e.message === `path not found: ${abs(p)}`) return '';
        throw e;
      }
    });
    const found = text.match(/[^\n]*\n/g) ?? [];
    const problems = [];
    if (found.join('') !== text) problems.push('a torn line');
    for (const [i, line] of lines.entries()) {
      const n = found.filter((f) => f === line).length;
      if (n > 1) problems.push(`line ${i} ${n} times`);
      if (n === 0 && !refused.has(i)) problems.push(`line ${i} lost`);
    }
    for (const f of found) if (!lines.includes(f)) problems.push(`a stray line ${JSON.stringify(f)}`);
    if (problems.length > 0) {
      throw new ModelViolation(`${what}: expected the ${count - refused.size} resolved lines once each, in any order, ` +
        `read ${preview(Buffer.from(text))}: ${problems.join(', ')}`);
    }
    if (refused.size > 0) {
      // A refused line may be there or not: writing the whole content settles it.
      const missing = lines.filter((line) => !found.includes(line));
      await this.putFile(w, p, Buffer.from(text + missing.join('')), `${what} (repair)`);
      return;
    }
    w.model.setFile(p, Buffer.from(text));
    this.note(`  w${w.id} ok ${what}`);
    await this.confirmAtService(p, Buffer.from(text), what);
  }

  async op_mkdir(w) {
    const parent = this.pickParent(w, { chain: false });
    const p = `${parent}/${w.model.fresh('d')}${w.rng.chance(0.3) ? `/${w.model.fresh('d')}` : ''}`;
    // One level needs the parent, which a maybe-directory may have lost: recursive then.
    const recursive = w.model.sureDirs().has(posix.dirname(p)) ? w.rng.chance(0.5) : true;
    await untilDone(`mkdir ${p}`, () => this.fs.mkdir(abs(p), recursive));
    w.model.addDirs(p);
    this.note(`  w${w.id} ok mkdir ${p}${recursive ? ' -p' : ''}`);
  }

  // Whether the service shows `from` moved to `to` (true), not moved (false), or neither.
  async moveOutcome(w, from, to, before) {
    const { files } = await this.serviceFiles();
    const moved = [];
    const stayed = [];
    for (const [k, e] of before) {
      const bytes = e.kind === 'file' ? e.data : Buffer.from(e.target);
      if (k === from || isUnder(k, from)) {
        const dest = to + k.slice(from.length);
        moved.push(files.get(dest)?.equals(bytes) && !files.has(k));
        stayed.push(files.get(k)?.equals(bytes) && !files.has(dest));
      }
    }
    if (moved.every(Boolean)) return true;
    if (stayed.every(Boolean)) return false;
    return null;
  }

  async op_mv(w) {
    const m = w.model;
    const sure = [...m.sureDirs()].filter((d) => d !== m.root);
    const sources = [...m.entries.keys()].filter((k) => k !== w.keep).concat(sure);
    if (m.maybeDirs.size > 0 && w.rng.chance(0.2)) {
      // A directory with nothing at the service moves locally; unless a reset dropped it, and
      // then the service has nothing to move either.
      const from = w.rng.pick([...m.maybeDirs]);
      const targets = [...m.sureDirs()].filter((d) => !isUnder(d, from));
      const to = `${w.rng.pick(targets)}/${m.fresh('d')}`;
      try {
        await this.fs.mv(abs(from), abs(to));
        m.move(from, to);
        this.note(`  w${w.id} ok mv ${from} ${to} (local)`);
      } catch (e) {
        if (!/^move_path on .*: code: 'Some requested entity was not found'/.test(e.message)) {
          throw new ModelViolation(`mv ${from} ${to} (local): unexpected refusal: ${e.message}`);
        }
        this.stats.vanished += 1;
        this.note(`  w${w.id} mv ${from}: gone in a reset (${e.message})`);
        m.remove(from);
      }
      return;
    }
    if (sources.length === 0) return;
    const from = w.rng.pick(sources);
    const isDir = sure.includes(from);
    const targets = [...m.sureDirs()].filter((d) => d !== from && !isUnder(d, from));
    const to = `${w.rng.pick(targets)}/${m.fresh(isDir ? 'd' : posix.basename(from)[0] === 'l' ? 'l' : 'f')}`;
    const before = m.snapshot();
    for (let attempt = 0; ; attempt++) {
      try {
        await this.fs.mv(abs(from), abs(to));
        break;
      } catch (e) {
        if (!isTransient(e)) throw new ModelViolation(`mv ${from} ${to}: unexpected refusal: ${e.message}`);
        this.stats.refusals += 1;
        this.note(`  w${w.id} mv refused: ${e.message}`);
        const outcome = await this.moveOutcome(w, from, to, before);
        if (outcome === null) throw new ModelViolation(`mv ${from} ${to}: refused and half done at the service`);
        if (outcome) break;
        if (attempt > 50) throw new ModelViolation(`mv ${from} ${to}: still refused: ${e.message}`);
      }
    }
    m.move(from, to);
    this.note(`  w${w.id} ok mv ${from} ${to}`);
  }

  async op_rm(w) {
    const m = w.model;
    const dirs = [...m.sureDirs(), ...m.maybeDirs].filter((d) => d !== m.root && !isUnder(w.keep, d));
    const entries = [...m.entries.keys()].filter((k) => k !== w.keep);
    const candidates = [...entries, ...dirs];
    if (candidates.length === 0) return;
    const p = w.rng.pick(candidates);
    const isDir = dirs.includes(p);
    let refused = false;
    await untilDone(`rm ${p}`, async () => {
      try {
        // The first attempt removes a file without flags; a repeat and any directory use both.
        if (!isDir && !refused) await this.fs.rm(abs(p));
        else await this.fs.rm(abs(p), true, true);
      } catch (e) {
        refused = true;
        this.stats.refusals += 1;
        const at = (await this.serviceFiles()).files.has(p);
        this.note(`  w${w.id} rm refused: ${e.message} (at the service: ${at})`);
        throw e;
      }
    }, { walk: isDir });
    m.remove(p);
    this.note(`  w${w.id} ok rm ${p}`);
  }

  async op_cpFile(w) {
    const from = w.rng.pick(w.model.files());
    const to = `${this.pickParent(w)}/${w.model.fresh('f')}`;
    const data = w.model.entries.get(from).data;
    await untilDone(`cp ${from} ${to}`, () => this.fs.cp(abs(from), abs(to), w.rng.chance(0.5)));
    w.model.setFile(to, data);
    this.note(`  w${w.id} ok cp ${from} ${to}`);
  }

  async op_cpTree(w) {
    const m = w.model;
    const sources = [...m.sureDirs()].filter((d) => d !== m.root);
    if (sources.length === 0) return;
    const from = w.rng.pick(sources);
    const targets = [...m.sureDirs()].filter((d) => d !== from && !isUnder(d, from));
    const to = `${w.rng.pick(targets)}/${m.fresh('d')}`;
    await untilDone(`cp -r ${from} ${to}`, async () => {
      try {
        await this.fs.cp(abs(from), abs(to), true);
      } catch (e) {
        if (isTransient(e, true)) {
          this.stats.refusals += 1;
          this.note(`  w${w.id} cp -r refused: ${e.message}; removing the partial copy`);
          await untilDone(`rm -r ${to}`, () => this.fs.rm(abs(to), true, true), { walk: true });
        }
        throw e;
      }
    }, { walk: true });
    m.copyTree(from, to);
    this.note(`  w${w.id} ok cp -r ${from} ${to}`);
  }

  async op_symlink(w) {
    const m = w.model;
    const parent = w.rng.pick([...m.sureDirs()]);
    const p = `${parent}/${m.fresh('l')}`;
    const files = m.files();
    const target = files.length > 0 && w.rng.chance(0.6)
      ? posix.relative(parent, w.rng.pick(files))
      : `../nowhere/${m.counter}`;
    for (let attempt = 0; ; attempt++) {
      try {
        await this.fs.symlink(target, abs(p));
        break;
      } catch (e) {
        if (!isTransient(e)) throw new ModelViolation(`symlink ${p}: unexpected refusal: ${e.message}`);
        this.stats.refusals += 1;
        this.note(`  w${w.id} symlink refused: ${e.message}`);
        const { files: at } = await this.serviceFiles();
        if (at.get(p)?.equals(Buffer.from(target))) break;
        if (at.has(p)) throw new ModelViolation(`symlink ${p}: refused, and the service holds other bytes`);
        if (attempt > 50) throw new ModelViolation(`symlink ${p}: still refused: ${e.message}`);
      }
    }
    m.setLink(p, target);
    this.note(`  w${w.id} ok symlink ${p} -> ${target}`);
  }

  // Read-your-writes: nobody else touches the subtree.
  async op_read(w) {
    const m = w.model;
    if (m.entries.size === 0) return;
    const p = w.rng.pick([...m.entries.keys()]);
    await this.readBack(p, m.entries.get(p));
  }

  async readBack(p, e) {
    if (e.kind === 'file') {
      const got = await untilDone(`read ${p}`, () => this.fs.readBytes(abs(p)));
      if (!got.equals(e.data)) throw new ModelViolation(`read ${p}: expected ${preview(e.data)}, got ${preview(got)}`);
    } else {
      const st = await untilDone(`lstat ${p}`, () => this.fs.lstat(abs(p)));
      if (!st.isSymbolicLink) throw new ModelViolation(`lstat ${p}: not a symbolic link`);
      const got = await untilDone(`readlink ${p}`, () => this.fs.readlink(abs(p)));
      if (got !== e.target) throw new ModelViolation(`readlink ${p}: expected ${e.target}, got ${got}`);
    }
  }

  // Calls the model says must be refused, with the texts they must carry.
  async op_refused(w) {
    const m = w.model;
    const sure = [...m.sureDirs()];
    const dir = w.rng.pick(sure);
    const file = w.rng.pick(m.files());
    const missing = `${dir}/${m.fresh('f')}`;
    const cases = [
      [() => this.fs.writeText(abs(dir), 'x'), `path is a directory: ${abs(dir)}`],
      [() => this.fs.mkdir(abs(file)), `path already exists: ${abs(file)}`],
      [() => this.fs.readText(abs(missing)), `path not found: ${abs(missing)}`],
      [() => this.fs.cp(abs(dir), abs(`${dir}-copy`)), `path is a directory: ${abs(dir)}`],
      [() => this.fs.rm(abs(missing)), `path not found: ${abs(missing)}`],
      [() => this.fs.writeText(abs(`${file}/below`), 'x'), null],
    ];
    if (dir !== m.root) cases.push([() => this.fs.rm(abs(dir)), `path is a directory: ${abs(dir)}`]);
    const [call, message] = w.rng.pick(cases);
    for (let attempt = 0; ; attempt++) {
      try {
        await call();
      } catch (e) {
        if (message === null || e.message === message) return;
        if (isTransient(e) && attempt < 50) continue;
        throw new ModelViolation(`expected the refusal "${message}", got "${e.message}"`);
      }
      throw new ModelViolation(`expected the refusal "${message}", the call resolved`);
    }
  }

  // --- The other side: faults and the external writer.

  async extWrite(rng, snapshot) {
    const ops = [];
    for (let n = 1 + rng.int(3); n > 0; n--) {
      const existing = [...this.ext.keys()].filter((p) => p !== 'ext/base.txt');
      const roll = rng.next();
      if (roll < 0.5 || existing.length === 0) {
        this.extCounter += 1;
        const p = `ext/e${this.extCounter}.txt`;
        const data = rng.content().subarray(0, 100);
        ops.push({ createFile: { path: p, data: data.toString('base64') } });
        this.ext.set(p, data);
      } else if (roll < 0.8) {
        const p = rng.pick(existing);
        const data = rng.content().subarray(0, 100);
        ops.push({ modifyFile: { path: p, data: data.toString('base64') } });
        this.ext.set(p, data);
      } else {
        const p = rng.pick(existing);
        ops.push({ deletePath: { path: p } });
        this.ext.delete(p);
      }
    }
    await this.server.command({ cmd: 'apply', repo: REPO, change: this.change, ops });
    if (snapshot) await this.server.command({ cmd: 'snapshot', repo: REPO, change: this.change });
    this.extUnsnapshotted = !snapshot;
  }

  async chaosStep(rng) {
    const cmd = (c) => this.server.command(c);
    const weights = { burst: 5, refuse: 3, delay: 2, hold: 4, ext: 4, streams: 1 };
    if (this.chaosKinds) for (const k of Object.keys(weights)) if (!this.chaosKinds.includes(k)) weights[k] = 0;
    if (Object.values(weights).every((w) => w === 0)) return;
    const kind = rng.weighted(weights);
    this.stats.faults[kind] = (this.stats.faults[kind] || 0) + 1;
    this.note(`chaos ${kind}`);
    switch (kind) {
      case 'burst': {
        // Retried by the client: invisible to the writers but for the time it takes.
        const method = rng.pick(['ApplyOps', 'SnapshotChange', 'GetChange', 'ListTree', 'GetBlob', 'GetCommit']);
        await cmd({ cmd: 'fail', method, count: 1 + rng.int(3), code: 'UNAVAILABLE' });
        break;
      }
      case 'refuse':
        // Not retried: the write that meets it is refused, and its content dropped.
        await cmd({ cmd: 'fail', method: 'ApplyOps', count: 1, code: 'FAILED_PRECONDITION', message: INJECTED });
        break;
      case 'delay':
        await cmd({ cmd: 'delay', method: rng.pick(['ApplyOps', 'SnapshotChange', 'ListTree', 'GetBlob']), count: 1 + rng.int(4), ms: 20 + rng.int(150) });
        break;
      case 'hold': {
        // A write of ours is held while the external writer changes the change: the held write
        // (ApplyOps) is then stale, or the held snapshot records the other writer's work too.
        const method = rng.chance(0.75) ? 'ApplyOps' : 'SnapshotChange';
        await cmd({ cmd: 'park', method, count: 1 });
        const r = await cmd({ cmd: 'wait_parked', method, count: 1, timeout_ms: 3000 });
        if (!r.reached) {
          await cmd({ cmd: 'clear_faults' });
          break;
        }
        await this.extWrite(rng, rng.chance(0.5));
        await cmd({ cmd: 'release', method, count: 1 });
        break;
      }
      case 'ext':
        await this.extWrite(rng, rng.chance(0.6));
        break;
      case 'streams':
        await cmd({ cmd: 'end_streams', method: rng.pick(['WatchChangeOps', 'WatchEvoLog']), code: 'UNAVAILABLE' });
        break;
    }
  }

  async chaos(rng, done) {
    while (!done.value) {
      await this.chaosStep(rng);
      // Paced by the writers' progress, not by time alone: a few steps per round.
      await new Promise((resolve) => setTimeout(resolve, 5 + rng.int(40)));
    }
  }

  // --- The rival instance.

  // One call of the rival: a new file, a rewrite or an append below "rival". A resolved call is
  // recorded; a rejected one must never take effect, so the record stays as it was. A refusal
  // for want of the service keeps the content buffered for the sweeper: the call is repeated
  // until it resolves, which makes its outcome certain.
  async rivalStep(rng) {
    const known = [...this.rivalFiles.keys()];
    const kind = known.length === 0 ? 'new' : rng.pick(['new', 'new', 'rewrite', 'append']);
    const p = kind === 'new' ? `rival/r${this.rivalCounter++}.txt` : rng.pick(known);
    const piece = `${kind} ${rng.int(1e9)}\n`;
    const before = this.rivalFiles.get(p) ?? Buffer.alloc(0);
    const after = kind === 'append' ? Buffer.concat([before, Buffer.from(piece)]) : Buffer.from(piece);
    const call = () => (kind === 'append' ? this.rival.appendText(abs(p), piece) : this.rival.writeText(abs(p), piece));
    for (let attempt = 1; ; attempt++) {
      try {
        await call();
        this.rivalFiles.set(p, after);
        this.note(`  rival ok ${kind} ${p}`);
        return;
      } catch (e) {
        this.count('rivalRefusals');
        this.note(`  rival refused ${kind} ${p}: ${e.message}`);
        if (!/unavailable|deadline/i.test(e.message)) return;
        if (attempt === 20) throw new ModelViolation(`rival ${kind} ${p}: unreachable service after ${attempt} tries: ${e.message}`);
      }
    }
  }

  async rivalRun(count) {
    const rng = this.rivalRng;
    for (let i = 0; i < count; i++) {
      await withTimeout(this.rivalStep(rng), OP_TIMEOUT_MS, 'rival step');
    }
  }

  // --- Quiet points.

  async quietPoint() {
    this.stats.quietPoints += 1;
    await this.server.command({ cmd: 'clear_faults' });
    const expected = this.expected();
    // Every call resolved, so the service holds the model's state at once: nothing may still be
    // on its way (a refused flush that stays buffered was repaired by a call that resolved).
    const atOnce = Run.differences(expected, await this.serviceFiles());
    if (atOnce.length > 0) {
      throw new ModelViolation(`the service differs from the model at quiet point ${this.stats.quietPoints}, every call resolved:\n  ${atOnce.slice(0, 30).join('\n  ')}`);
    }
    // The follower reads what the service holds: the model, without directories.
    const differs = async (view, only) => {
      const seen = Run.differences(expected, view, 'the follower reads', only);
      for (const d of view.emptyDirs) seen.push(`${d}: the follower lists an empty directory, which the service cannot hold`);
      if (seen.length > 0) {
        throw new ModelViolation(`the follower differs from the model at quiet point ${this.stats.quietPoints}:\n  ${seen.slice(0, 30).join('\n  ')}\n` +
          `a new instance on the change reads: ${await this.freshReads(expected, seen.slice(0, 30).map((d) => d.slice(0, d.indexOf(': '))))}`);
      }
    };
    // The external writer's last operations may lie beyond the change's commit, which is what
    // readers see: it snapshots them, and the follower reads its directory again. Each of our
    // uploads took its snapshot before its call resolved.
    const inExt = (p) => p === 'ext' || isUnder(p, 'ext');
    await differs(await this.followerView(), this.extUnsnapshotted ? (p) => !inExt(p) : undefined);
    if (this.extUnsnapshotted) {
      await this.server.command({ cmd: 'snapshot', repo: REPO, change: this.change });
      this.extUnsnapshotted = false;
      await differs(await this.followerView('ext'), inExt);
    }
    // The local view agrees: each entry reads back, and listings hold no stray file or link.
    for (const w of this.writers) {
      for (const [p, e] of w.model.entries) await this.readBack(p, e);
      for (const dir of w.model.sureDirs()) {
        const listed = await untilDone(`readdir ${dir}`, () => this.fs.readdirWithFileTypes(abs(dir)));
        for (const e of listed) {
          const p = `${dir}/${e.name}`;
          const known = w.model.entries.get(p);
          if (e.isDirectory) continue;
          if (!known) throw new ModelViolation(`readdir ${dir}: stray entry ${e.name}`);
          if (e.isSymbolicLink !== (known.kind === 'link')) throw new ModelViolation(`readdir ${dir}: ${e.name} has the wrong kind`);
        }
        for (const p of w.model.entries.keys()) {
          if (posix.dirname(p) === dir && !listed.some((e) => e.name === posix.basename(p))) {
            throw new ModelViolation(`readdir ${dir}: ${posix.basename(p)} missing`);
          }
        }
      }
    }
    await this.server.command({ cmd: 'clear_calls' });
  }

  async run() {
    await this.start();
    try {
      let left = this.totalOps;
      while (left > 0) {
        const perWriter = Math.max(1, Math.min(this.opsPerRound, Math.ceil(left / this.writerCount)));
        const done = { value: false };
        const chaos = this.chaos(new Rng(this.rng.int(2 ** 32)), done);
        const rival = this.withRival ? [this.rivalRun(perWriter)] : [];
        const writers = Promise.allSettled([...this.writers.map((w) => this.runWriter(w, perWriter)), ...rival]);
        const results = await writers;
        done.value = true;
        await chaos;
        const failed = results.find((r) => r.status === 'rejected');
        if (failed) throw failed.reason;
        left -= perWriter * this.writerCount;
        await this.quietPoint();
      }
      return this.stats;
    } catch (e) {
      // What the service holds that the model does not expect, or lacks, right after the failure.
      try {
        const diff = Run.differences(this.expected(), await this.serviceFiles());
        if (diff.length) e.message += `\nservice against the model now:\n  ${diff.slice(0, 20).join('\n  ')}`;
      } catch {
        // The service is gone; the failure itself says enough.
      }
      const trail = this.trail.slice(-60).join('\n  ');
      e.message = `stress seed ${this.seed} failed: ${e.message}\n` +
        `repeat: node tests/js/stress_engine.js --seed ${this.seed} --ops ${this.totalOps} --writers ${this.writerCount}\n` +
        `last steps:\n  ${trail}`;
      throw e;
    } finally {
      await this.stop();
    }
  }
}

async function runStress(options) {
  return new Run(options).run();
}

module.exports = { runStress };

if (require.main === module) {
  const args = process.argv.slice(2);
  const arg = (name, fallback) => {
    const i = args.indexOf(`--${name}`);
    return i >= 0 ? args[i + 1] : fallback;
  };
  const seed = Number(arg('seed', process.env.STRESS_SEED ?? Math.floor(Math.random() * 2 ** 32)));
  const ops = Number(arg('ops', process.env.STRESS_OPS ?? 2000));
  const writers = Number(arg('writers', process.env.STRESS_WRITERS ?? 16));
  const started = Date.now();
  console.log(`stress: seed ${seed}, ${ops} operations, ${writers} writers`);
  const chaosArg = arg('chaos', process.env.STRESS_CHAOS);
  const chaos = chaosArg === undefined ? null : chaosArg === 'none' ? [] : chaosArg.split(',');
  runStress({ seed, ops, writers, chaos, verbose: args.includes('--verbose') }).then(
    (stats) => {
      console.log(`stress: passed in ${((Date.now() - started) / 1000).toFixed(1)} s`, JSON.stringify(stats));
    },
    (e) => {
      console.error(e.message);
      process.exitCode = 1;
    });
}
