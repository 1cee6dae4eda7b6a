'use strict';
// The world of the model-based test of other writers: a test service with one change that two or
// more instances follow (each through its own answer-losing proxy) and that the service's own
// writer changes too, the service's state as the model reads it, and the call a step makes.
//
// The service is the truth: the model keeps only what the service cannot say, such as which
// writer last changed a path and which content a rejected call left to be sent later.
const posix = require('node:path').posix;
const { startDevServer } = require('../../testing/server/dev_server.js');
const { startAnswerProxy } = require('./answer_proxy.js');
const { TulvFileSystem } = require('../..');

const REPO = 'site';
const ROOT = `/acme/${REPO}`;
// Directories of several depths, so that emptying one leaves a chain of parents behind.
const DIRS = ['d0', 'd1', 'd1/e', 'd2/e/f'];
const SEED_FILES = {
  'top.txt': 'top\n', 'd0/s0.txt': 's0\n', 'd1/s1.txt': 's1\n', 'd1/e/s2.txt': 's2\n',
  'd2/e/f/s3.txt': 's3\n', 'forked.txt': 'seed\n',
};
const PATIENCE_MS = 20000;

const abs = (rel) => (rel ? `${ROOT}/${rel}` : ROOT);
const base64 = (bytes) => Buffer.from(bytes).toString('base64');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const isExec = (mode) => mode === 100755 || mode === 0o100755;
const show = (bytes) => (bytes === undefined ? 'absent' : bytes.length <= 40 ? JSON.stringify(bytes.toString())
  : `${JSON.stringify(`${bytes.subarray(0, 20)}…${bytes.subarray(-12)}`)} (${bytes.length} bytes)`);

// A refusal a caller is told to expect from another writer, and the two that keep the content.
const STALE = /^write is stale because the change was updated by another writer$/;
const UNREACHABLE = /unavailable|deadline|unreachable|could not be reached/i;

function decodeFiles(obj) {
  const files = new Map();
  for (const [p, v] of Object.entries(obj ?? {})) {
    files.set(p, typeof v === 'string' ? Buffer.from(v) : Buffer.from(v.base64, 'base64'));
  }
  return files;
}

// The directories the service holds: every parent of a file.
function dirsOf(files) {
  const dirs = new Set(['']);
  for (const p of files.keys()) {
    for (let d = posix.dirname(p); d !== '.'; d = posix.dirname(d)) dirs.add(d);
  }
  return dirs;
}

class World {
  constructor(rng, log) {
    this.rng = rng;
    this.log = log;
    this.instances = [];
    this.change = null;
    // path -> the writer that last changed it ('x' for the service's own writer).
    this.lastWriter = new Map();
    // The service's own writer's operations not committed yet.
    this.pending = 0;
    // Effects of calls rejected as unreachable, to be found at the service later.
    this.kept = [];
    this.counter = 0;
  }

  async start(count) {
    this.server = await startDevServer({ org: 'acme', repos: [REPO], apiKey: 'k1', seedFiles: SEED_FILES });
    const a = await this.addInstance();
    await a.fs.readdir(ROOT);
    // Our first write forks the change every writer then writes to.
    await a.fs.writeText(abs('forked.txt'), 'forked\n');
    this.change = (await a.fs.currentChange(REPO)).changeId;
    this.lastWriter.set('forked.txt', a.name);
    for (let i = 1; i < count; i++) await this.join();
    await this.streamsOpen(count);
  }

  async addInstance() {
    const proxy = await startAnswerProxy(this.server.grpc);
    const name = String.fromCharCode(97 + this.instances.length);
    const fs = new TulvFileSystem({
      org: 'acme', apiKey: 'k1', repos: [{ name: REPO }],
      apiBaseUrl: this.server.rest, vcsUrl: `http://${proxy.address}`,
      telemetry: { logLevel: this.log || 'error' },
    }, (r) => console.error(`${name} ${r.level} ${r.target}: ${r.message} ${JSON.stringify(r.fields)}`));
    // maybeDirs: directories this instance emptied itself, which may stay in its listings.
    const instance = { name, fs, proxy, maybeDirs: new Set() };
    this.instances.push(instance);
    return instance;
  }

  // A new instance that follows the change.
  async join() {
    const inst = await this.addInstance();
    await inst.fs.readdir(ROOT);
    await inst.fs.editChange(REPO, null, this.change);
    for (const d of DIRS) await inst.fs.readdir(abs(d)).catch(() => {});
    return inst;
  }

  async streamsOpen(count) {
    for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
      await this.server.command({ cmd: 'wait_open_streams', method, count, timeout_ms: PATIENCE_MS });
    }
  }

  cmd(c) {
    return this.server.command(c);
  }

  // The change at the service: commit, last op id, files and modes, and with `commit` the files
  // its commit holds.
  async state(commit = false) {
    const a = await this.cmd({ cmd: 'get_change', repo: REPO, change: this.change, commit_files: commit });
    return {
      commit: a.commit, lastOpId: a.last_op_id, files: decodeFiles(a.files), modes: new Map(Object.entries(a.modes)),
      commitFiles: commit ? decodeFiles(a.commit_files) : undefined,
    };
  }

  async apply(ops) {
    const r = await this.cmd({ cmd: 'apply', repo: REPO, change: this.change, ops });
    this.pending += 1;
    return r.last_op_id;
  }

  async commit() {
    const r = await this.cmd({ cmd: 'snapshot', repo: REPO, change: this.change });
    this.pending = 0;
    return r.commit;
  }

  fresh(who, dir = this.rng.pick(DIRS)) {
    this.counter += 1;
    return `${dir}/${who}${this.counter}.txt`;
  }

  content(who) {
    this.counter += 1;
    return Buffer.from(`${who}:${this.counter}:${'x'.repeat(this.rng.int(200))}\n`);
  }

  async stop() {
    for (const inst of this.instances) await inst.proxy.close().catch(() => {});
    await this.server?.stop();
  }
}

// One call of an instance: what it sends and what the service must hold for each path it
// touches once it resolves, worked out from the state before it.
function plan(world, who, state, kind) {
  const rng = world.rng;
  const files = [...state.files.keys()].filter((p) => !p.startsWith('big/'));
  const p = files.length ? rng.pick(files) : undefined;
  kind ??= !p ? 'create' : rng.weighted({
    create: 2, write: 3, append: 4, empty: 1, rm: 1.5, mv: 1.5, chmod: 1, same: 1, sameMode: 0.5,
  });
  switch (kind) {
    case 'create': {
      const q = world.fresh(who);
      const data = world.content(who);
      return { kind, paths: [q], desc: `create ${q}`, run: (fs) => fs.writeBytes(abs(q), data), expect: () => new Map([[q, data]]) };
    }
    case 'write': case 'empty': case 'same': {
      const data = kind === 'empty' ? Buffer.alloc(0) : kind === 'same' ? state.files.get(p) : world.content(who);
      return { kind, paths: [p], desc: `${kind} ${p} ${show(data)}`, run: (fs) => fs.writeBytes(abs(p), data), expect: () => new Map([[p, data]]) };
    }
    case 'append': {
      const tail = world.content(who);
      return {
        kind, paths: [p], desc: `append ${p} ${show(tail)}`, run: (fs) => fs.appendBytes(abs(p), tail),
        expect: (s0) => new Map([[p, Buffer.concat([s0.files.get(p) ?? Buffer.alloc(0), tail])]]),
      };
    }
    case 'rm':
      return { kind, paths: [p], desc: `rm ${p}`, run: (fs) => fs.rm(abs(p), false, false), expect: () => new Map([[p, undefined]]) };
    case 'mv': {
      const to = world.fresh(who);
      return {
        kind, paths: [p, to], desc: `mv ${p} ${to}`, run: (fs) => fs.mv(abs(p), abs(to)),
        expect: (s0) => new Map([[p, undefined], [to, s0.files.get(p)]]),
      };
    }
    case 'chmod': case 'sameMode': {
      const exec = isExec(state.modes.get(p));
      const want = kind === 'sameMode' ? exec : !exec;
      return {
        kind, paths: [p], desc: `chmod ${p} ${want ? '755' : '644'}${kind === 'sameMode' ? ' (as it is)' : ''}`, run: (fs) => fs.chmod(abs(p), want ? 0o755 : 0o644),
        expect: (s0) => new Map([[p, s0.files.get(p)]]), mode: [p, want],
      };
    }
    default:
      throw new Error(`unknown call kind ${kind}`);
  }
}

module.exports = {
  REPO, ROOT, DIRS, PATIENCE_MS, STALE, UNREACHABLE, World, plan, abs, base64, sleep, isExec, show, dirsOf,
};
