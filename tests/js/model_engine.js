'use strict';
// The model-based test of other writers: seeded steps of instances and of the service's own
// writer on one change, with faults, checking the outcome rule against the service after every
// call and, at every quiet point, that each view converges to the service and that no path stays
// refused as stale once the view holds its latest operation.
//
// The rule checked after each call of an instance (the service's state read just before and
// just after it; no other writer acts meanwhile unless a fault says so, and then on other paths):
//   resolved: the service holds the call's effect at every path it touches, built on what the
//     service held (an append on the service's bytes, not on an older view);
//   resolved: it replaced no bytes of another writer that no commit held yet (bytes this
//     instance cannot have shown);
//   rejected: the service holds every path it touches as before, unless the service was
//     unreachable, in which case the effect is found at the service by the next quiet point.
// A caller repeats a call refused as stale, a few times, each attempt checked alone.
//
// Every fault class is a switch (`classes`), so that a failing class can be told apart:
//   lostAnswer      an ApplyOps reaches the service, its answer is lost (the proxy drops the
//                   connection) and the client retries
//   parkedSnapshot  an instance's SnapshotChange is held while the service's writer applies and
//                   commits, then released
//   endedStreams    the change-operation streams end for good (PERMISSION_DENIED), then another
//                   writer's operation awaits its commit while we append to its path
//   newGeneration   `editChange` to the change already followed, while another writer's
//                   operation awaits its commit
//   bigOp           one operation of more than 4096 paths (made, later removed), with a file
//                   of the mix in it
//   joinInstance    a new instance joins while another writer's operation awaits its commit
//   noop            the service's writer's commits that change nothing at a path: the same bytes
//                   again, a change and its undo, a file made and removed, a mode set to what it is
//   twoOp           the service's writer applies two operations before one commit
//   lateCommit      the service's writer leaves operations uncommitted for a few steps
const posix = require('node:path').posix;
const { Rng } = require('./stress_model.js');
const {
  REPO, DIRS, PATIENCE_MS, STALE, UNREACHABLE, World, plan, abs, base64, sleep, isExec, show, dirsOf,
} = require('./model_world.js');

const CLASSES = ['lostAnswer', 'parkedSnapshot', 'endedStreams', 'newGeneration', 'bigOp', 'joinInstance',
  'noop', 'twoOp', 'lateCommit'];
const QUIET_EVERY = 6;
const BIG_PATHS = 4100;
const same = (a, b) => (a === undefined ? b === undefined : b !== undefined && a.equals(b));

class ModelFailure extends Error {}

class Run {
  constructor({ seed, rounds, classes, instances, convergeMs, log }) {
    this.seed = seed;
    this.rounds = rounds;
    this.classes = new Set(classes);
    this.instanceCount = instances;
    this.convergeMs = convergeMs;
    this.rng = new Rng(seed);
    this.world = new World(this.rng, log);
    this.trail = [];
    this.step = 0;
    this.stats = { calls: 0, resolved: 0, stale: 0, otherRejections: 0, unreachable: 0, quiet: 0, otherMessages: [] };
  }

  on(cls) {
    return this.classes.has(cls);
  }

  note(line) {
    this.trail.push(`step ${this.step}: ${line}`);
  }

  fail(what, expected, got) {
    const lines = [`model seed ${this.seed}, step ${this.step} [${[...this.classes]}]: ${what}`];
    if (expected !== undefined) lines.push(`  expected: ${expected}`, `  got: ${got}`);
    lines.push('  the steps before it:', ...this.trail.slice(-(Number(process.env.MODEL_TRAIL) || 25)).map((l) => `    ${l}`));
    throw new ModelFailure(lines.join('\n'));
  }

  async run() {
    const world = this.world;
    try {
      await world.start(this.instanceCount);
      this.note(`instances ${world.instances.map((i) => i.name)} follow change ${world.change}`);
      for (this.step = 1; this.step <= this.rounds; this.step++) {
        await this.oneStep();
        if (this.step % QUIET_EVERY === 0) await this.quiet();
      }
      await this.quiet();
      return this.stats;
    } finally {
      await world.stop();
    }
  }

  async oneStep() {
    const w = this.world;
    const weights = { call: 6, external: 3, commit: w.pending ? 1 : 0 };
    for (const cls of ['lostAnswer', 'parkedSnapshot', 'endedStreams', 'newGeneration', 'bigOp', 'joinInstance']) {
      if (this.on(cls)) weights[cls] = cls === 'bigOp' || cls === 'joinInstance' || cls === 'endedStreams' ? 0.3 : 0.8;
    }
    if (w.instances.length >= 4) weights.joinInstance = 0;
    const kind = this.rng.weighted(weights);
    if (kind === 'call') {
      const inst = this.rng.pick(w.instances);
      await this.call(inst, plan(w, inst.name, await w.state()));
    } else if (kind === 'external') {
      await this.external();
    } else if (kind === 'commit') {
      this.note(`x commits ${await w.commit()}`);
    } else {
      await this[kind]();
    }
  }

  // The service's own writer: one operation (two with twoOp), committed now unless lateCommit
  // leaves it for later; `avoid` keeps it off the paths of a call in flight.
  async external({ avoid = [], commit } = {}) {
    const w = this.world;
    const rng = this.rng;
    const s = await w.state();
    const files = [...s.files.keys()].filter((p) => !p.startsWith('big/') && !avoid.includes(p));
    const pick = () => rng.pick(files);
    const weights = { modify: 3, append: 2, create: 2, rm: 0.7, mv: 0.7, chmod: 0.7 };
    if (this.on('noop')) Object.assign(weights, { same: 1, undo: 1, madeRemoved: 0.7, sameMode: 0.5 });
    const kind = files.length < 3 ? 'create' : rng.weighted(weights);
    const batches = [];
    const touched = [];
    const modify = (p, data) => ({ modifyFile: { path: p, data: base64(data) } });
    let p = files.length ? pick() : undefined;
    switch (kind) {
      case 'modify': batches.push([modify(p, w.content('x'))]); break;
      case 'append': batches.push([modify(p, Buffer.concat([s.files.get(p), w.content('x')]))]); break;
      case 'create': p = w.fresh('x'); batches.push([{ createFile: { path: p, data: base64(w.content('x')) } }]); break;
      case 'rm': batches.push([{ deletePath: { path: p } }]); break;
      case 'mv': {
        const to = w.fresh('x');
        batches.push([{ movePath: { fromPath: p, toPath: to } }]);
        touched.push(to);
        break;
      }
      case 'chmod': case 'sameMode': {
        const exec = isExec(s.modes.get(p));
        batches.push([{ setMode: { path: p, mode: (kind === 'chmod' ? !exec : exec) ? 100755 : 100644 } }]);
        break;
      }
      case 'same': batches.push([modify(p, s.files.get(p))]); break;
      case 'undo': batches.push([modify(p, w.content('x'))], [modify(p, s.files.get(p))]); break;
      case 'madeRemoved': {
        p = w.fresh('x');
        batches.push([{ createFile: { path: p, data: base64(w.content('x')) } }], [{ deletePath: { path: p } }]);
        break;
      }
      default: throw new Error(kind);
    }
    touched.unshift(p);
    // A second operation before the commit, on another path.
    if (this.on('twoOp') && kind !== 'undo' && kind !== 'madeRemoved' && rng.chance(0.35)) {
      const q = files.filter((f) => !touched.includes(f) && f !== p);
      if (q.length) {
        const other = rng.pick(q);
        batches.push([modify(other, Buffer.concat([s.files.get(other), w.content('x')]))]);
        touched.push(other);
      }
    }
    const ids = [];
    for (const ops of batches) ids.push(await w.apply(ops));
    for (const t of touched) w.lastWriter.set(t, 'x');
    this.dropKept(touched);
    const now = commit ?? (!this.on('lateCommit') || !rng.chance(0.4));
    const commitOid = now ? await w.commit() : undefined;
    this.note(`x ${kind} ${touched.join(' ')} (ops ${ids})${now ? ` committed ${commitOid}` : ', not committed'}`);
    return touched;
  }

  // A call of `inst`, repeated while refused as stale; each attempt checked on its own.
  async call(inst, planned, { attempts = 5, during } = {}) {
    let outcome;
    for (let attempt = 0; attempt < attempts; attempt++) {
      const s0 = await this.world.state(true);
      const running = planned.run(inst.fs).then(() => ({ ok: true }), (e) => ({ ok: false, message: e.message }));
      if (during && attempt === 0) await during();
      outcome = await running;
      const s1 = await this.world.state();
      this.stats.calls += 1;
      this.note(`${inst.name} ${planned.desc}${attempt ? ` (again, ${attempt})` : ''} -> ${outcome.ok ? 'resolved' : `rejected "${outcome.message}"`}`);
      this.check(inst, planned, s0, s1, outcome);
      if (outcome.ok || !STALE.test(outcome.message)) break;
      await sleep(20 + attempt * 40);
    }
    return outcome;
  }

  check(inst, planned, s0, s1, outcome) {
    const w = this.world;
    const want = planned.expect(s0);
    const changed = planned.paths.filter((q) => !same(s0.files.get(q), s1.files.get(q))
      || s0.modes.get(q) !== s1.modes.get(q));
    if (outcome.ok) {
      this.stats.resolved += 1;
      for (const [q, data] of want) {
        if (!same(s1.files.get(q), data)) {
          this.fail(`${inst.name} ${planned.desc} resolved, but the service does not hold its effect at ${q}`,
            `${show(data)} (built on the service's ${show(s0.files.get(q))})`, show(s1.files.get(q)));
        }
      }
      if (planned.mode) {
        const [q, exec] = planned.mode;
        if (isExec(s1.modes.get(q)) !== exec) this.fail(`${inst.name} ${planned.desc} resolved, but the mode is not set`, exec ? '100755' : '100644', s1.modes.get(q));
      }
      // Bytes no commit held could not have been shown by any view.
      if (['write', 'empty', 'rm', 'mv'].includes(planned.kind)) {
        for (const q of planned.paths) {
          const before = s0.files.get(q);
          const by = w.lastWriter.get(q);
          if (before !== undefined && by !== inst.name && !same(before, s0.commitFiles.get(q))) {
            this.fail(`${inst.name} ${planned.desc} resolved over ${by}'s bytes at ${q} that no commit held yet: this instance cannot have shown them`,
              'a refusal as stale', `resolved; the commit held ${show(s0.commitFiles.get(q))}, the service ${show(before)}`);
          }
        }
      }
      for (const q of changed) w.lastWriter.set(q, inst.name);
      // A directory this instance emptied may stay in its listing.
      const gone = [...dirsOf(s0.files)].filter((d) => !dirsOf(s1.files).has(d));
      for (const d of gone) inst.maybeDirs.add(d);
      this.dropKept(planned.paths);
    } else if (UNREACHABLE.test(outcome.message)) {
      this.stats.unreachable += 1;
      this.dropKept(planned.paths);
      this.world.kept.push({ who: inst.name, desc: planned.desc, step: this.step, want, paths: planned.paths });
      for (const q of changed) w.lastWriter.set(q, inst.name);
    } else {
      if (STALE.test(outcome.message)) this.stats.stale += 1;
      else {
        this.stats.otherRejections += 1;
        const text = outcome.message.replace(/\/acme\/site\/\S+/g, '<path>').replace(/\d+/g, 'N');
        if (!this.stats.otherMessages.includes(text)) this.stats.otherMessages.push(text);
      }
      for (const q of changed) {
        this.fail(`${inst.name} ${planned.desc} rejected ("${outcome.message}"), yet the service changed ${q}`,
          `${show(s0.files.get(q))} mode ${s0.modes.get(q)}`, `${show(s1.files.get(q))} mode ${s1.modes.get(q)}`);
      }
    }
  }

  // Content kept for an unreachable service is owed at its paths until another call changes them.
  dropKept(paths) {
    this.world.kept = this.world.kept.filter((k) => !k.paths.some((p) => paths.includes(p)));
  }

  // --- Fault steps.

  async lostAnswer() {
    const w = this.world;
    const inst = this.rng.pick(w.instances);
    const planned = plan(w, inst.name, await w.state(), this.rng.pick(['append', 'create', 'rm', 'write', 'mv', 'chmod']));
    inst.proxy.loseAnswers('ApplyOps', 1);
    this.note(`${inst.name}'s next ApplyOps answer will be lost`);
    await this.call(inst, planned);
    if (inst.proxy.armed('ApplyOps')) this.note(`${inst.name} sent no ApplyOps`);
    inst.proxy.disarm();
  }

  async parkedSnapshot() {
    const w = this.world;
    const inst = this.rng.pick(w.instances);
    const planned = plan(w, inst.name, await w.state());
    await w.cmd({ cmd: 'park', method: 'SnapshotChange', count: 1 });
    this.note(`${inst.name}'s next SnapshotChange will be held`);
    await this.call(inst, planned, {
      attempts: 1,
      during: async () => {
        const r = await w.cmd({ cmd: 'wait_parked', method: 'SnapshotChange', count: 1, timeout_ms: 3000 });
        if (r.reached) await this.external({ avoid: planned.paths, commit: true });
        else this.note('no SnapshotChange was held');
        // Releases the held snapshot (or drops the step no call took) and waits until the call
        // has gone on, so that a later wait counts only a call held anew.
        await w.cmd({ cmd: 'clear_faults' });
        while ((await w.cmd({ cmd: 'parked', method: 'SnapshotChange' })).parked > 0) await sleep(5);
      },
    });
  }

  // Another writer's operation on a file, not committed; returns its path.
  async uncommitted() {
    const w = this.world;
    const s = await w.state();
    const files = [...s.files.keys()].filter((p) => !p.startsWith('big/'));
    const p = this.rng.pick(files);
    const id = await w.apply([{ modifyFile: { path: p, data: base64(w.content('x')) } }]);
    w.lastWriter.set(p, 'x');
    this.dropKept([p]);
    this.note(`x modify ${p} (op ${id}), not committed`);
    return p;
  }

  async appendTo(inst, p) {
    const planned = plan(this.world, inst.name, await this.world.state(), 'append');
    const tail = Buffer.from(`${inst.name} line ${this.step}\n`);
    Object.assign(planned, {
      paths: [p], desc: `append ${p} ${show(tail)}`, run: (fs) => fs.appendBytes(abs(p), tail),
      expect: (s0) => new Map([[p, Buffer.concat([s0.files.get(p) ?? Buffer.alloc(0), tail])]]),
    });
    return this.call(inst, planned);
  }

  async endedStreams() {
    const w = this.world;
    const r = await w.cmd({ cmd: 'end_streams', method: 'WatchChangeOps', code: 'PERMISSION_DENIED', message: 'ended by the test' });
    this.note(`${r.ended} change-operation streams ended for good`);
    const p = await this.uncommitted();
    await this.appendTo(this.rng.pick(w.instances), p);
  }

  async newGeneration() {
    const w = this.world;
    const inst = this.rng.pick(w.instances);
    const p = await this.uncommitted();
    try {
      await inst.fs.editChange(REPO, null, w.change);
      this.note(`${inst.name} editChange to the change it follows`);
    } catch (e) {
      this.fail(`${inst.name} editChange to the change it follows rejected`, 'it resolves', e.message);
    }
    await this.appendTo(inst, p);
  }

  async joinInstance() {
    const w = this.world;
    const p = await this.uncommitted();
    const inst = await w.join();
    this.note(`${inst.name} joins`);
    await this.appendTo(inst, p);
  }

  async bigOp() {
    const w = this.world;
    const s = await w.state();
    const files = [...s.files.keys()].filter((p) => !p.startsWith('big/'));
    const p = this.rng.pick(files);
    const ops = [{ modifyFile: { path: p, data: base64(w.content('x')) } }];
    const made = [...s.files.keys()].some((q) => q.startsWith('big/'));
    if (made) {
      ops.push({ deletePath: { path: 'big', recursive: true } });
    } else {
      for (let i = 0; i < BIG_PATHS; i++) ops.push({ createFile: { path: `big/g${i % 40}/b${i}.txt`, data: base64(`b${i}\n`) } });
    }
    const id = await w.apply(ops);
    w.lastWriter.set(p, 'x');
    this.dropKept([p]);
    const commit = !this.on('lateCommit') || this.rng.chance(0.6);
    this.note(`x ${made ? 'removes' : 'makes'} ${BIG_PATHS} paths under big/ and modifies ${p} in one operation (op ${id})${commit ? `, committed ${await w.commit()}` : ''}`);
  }

  // --- Quiet points.

  async quiet() {
    const w = this.world;
    this.stats.quiet += 1;
    if (w.pending) this.note(`x commits ${await w.commit()}`);
    // Content kept while the service was unreachable is sent by the write-back.
    const deadline = Date.now() + PATIENCE_MS;
    for (const k of w.kept) {
      for (;;) {
        const s = await w.state();
        const missing = [...k.want].filter(([q, data]) => !same(s.files.get(q), data));
        if (missing.length === 0) break;
        if (Date.now() > deadline) {
          this.fail(`${k.who} ${k.desc} (step ${k.step}) rejected as unreachable, and its kept content never reached the service`,
            missing.map(([q, d]) => `${q}=${show(d)}`).join(', '), missing.map(([q]) => `${q}=${show(s.files.get(q))}`).join(', '));
        }
        await sleep(50);
      }
    }
    w.kept = [];
    await this.converge('quiet point');
    // Quiet includes the watchers: while a stream that ended for good is not open again, the
    // instance is in conservative mode, where by design its first write after other writers'
    // operations is refused once (only the refresh after it raises the expected id, through a
    // snapshot the view holds).
    for (const inst of w.instances) {
      const deadline = Date.now() + PATIENCE_MS;
      while (inst.proxy.open('WatchChangeOps') < 1 || inst.proxy.open('WatchEvoLog') < 1) {
        if (Date.now() > deadline) this.fail(`${inst.name}'s realtime streams never opened again`);
        await sleep(25);
      }
    }
    await w.streamsOpen(w.instances.length);
    // Each instance in turn writes to a path another writer changed last: the view holds the
    // path's latest operation, so no refusal as stale.
    for (const inst of w.instances) {
      const s = await w.state();
      const theirs = [...s.files.keys()].filter((p) => !p.startsWith('big/') && w.lastWriter.get(p) !== inst.name);
      const mine = [...s.files.keys()].filter((p) => !p.startsWith('big/'));
      const p = this.rng.pick(theirs.length ? theirs : mine);
      const planned = plan(w, inst.name, s, 'append');
      const tail = Buffer.from(`probe ${inst.name} ${this.step}\n`);
      Object.assign(planned, {
        paths: [p], desc: `probe: append ${p}`, run: (fs) => fs.appendBytes(abs(p), tail),
        expect: (s0) => new Map([[p, Buffer.concat([s0.files.get(p), tail])]]),
      });
      const outcome = await this.call(inst, planned, { attempts: 1 });
      if (!outcome.ok) {
        this.fail(`${inst.name} ${planned.desc} refused at a quiet point, its view equal to the service (last written by ${w.lastWriter.get(p)})`,
          'resolved', outcome.message);
      }
      await this.converge(`after ${inst.name}'s probe`);
    }
    this.note('quiet point: every view equals the service');
  }

  // Every instance reaches the service's commit and reads what it holds within `convergeMs`.
  async converge(when) {
    const w = this.world;
    const s = await w.state();
    const start = Date.now();
    for (const inst of w.instances) {
      let differs;
      for (;;) {
        differs = await this.differences(inst, s);
        if (differs.length === 0) break;
        if (Date.now() - start > this.convergeMs) {
          // Told apart for the failure: a view that is only slow, and one that never heals.
          const first = differs;
          let healed;
          while (Date.now() - start < this.convergeMs + 12000) {
            await sleep(100);
            if ((await this.differences(inst, s)).length === 0) {
              healed = Date.now() - start;
              break;
            }
          }
          this.fail(`${when}: instance ${inst.name} differs from the service ${this.convergeMs} ms after quiet (${healed ? `healed after ${healed} ms` : `still after ${Date.now() - start} ms`})`,
            `commit ${s.commit}`, `\n      ${first.slice(0, 12).join('\n      ')}`);
        }
        await sleep(25);
      }
    }
    for (const inst of w.instances) {
      for (const d of [...inst.maybeDirs]) if (dirsOf(s.files).has(d)) inst.maybeDirs.delete(d);
    }
  }

  async differences(inst, s) {
    const out = [];
    const fs = inst.fs;
    const at = (await fs.currentChange(REPO)).commitOid;
    if (at !== s.commit) out.push(`at commit ${at}`);
    const dirs = dirsOf(s.files);
    for (const d of [...dirs].sort()) {
      const want = new Set();
      for (const p of s.files.keys()) if (posix.dirname(p) === (d || '.')) want.add(posix.basename(p));
      for (const sub of dirs) if (sub && posix.dirname(sub) === (d || '.')) want.add(posix.basename(sub));
      let listed;
      try {
        listed = await fs.readdir(abs(d));
      } catch (e) {
        out.push(`readdir ${d || '/'}: ${e.message}`);
        continue;
      }
      const extra = listed.filter((n) => !want.has(n) && !mayStay(inst, d ? `${d}/${n}` : n));
      const missing = [...want].filter((n) => !listed.includes(n));
      if (extra.length || missing.length) out.push(`listing ${d || '/'}: extra [${extra}], missing [${missing}]`);
    }
    // Directories of the mix that hold nothing at the service.
    for (const d of DIRS) {
      if (dirs.has(d) || mayStay(inst, d) || [...inst.maybeDirs].some((m) => d.startsWith(`${m}/`))) continue;
      if (await fs.exists(abs(d))) out.push(`${d} exists, the service holds nothing below it`);
    }
    const big = [...s.files.keys()].filter((p) => p.startsWith('big/'));
    const sample = new Set(big.filter((_, i) => i % 1000 === 0));
    for (const [p, data] of s.files) {
      if (p.startsWith('big/') && !sample.has(p)) continue;
      try {
        const got = await fs.readBytes(abs(p));
        if (!got.equals(data)) out.push(`${p}: reads ${show(got)}, the service holds ${show(data)}`);
        const mode = (await fs.stat(abs(p))).mode;
        if (((mode & 0o111) !== 0) !== isExec(s.modes.get(p))) out.push(`${p}: mode ${mode.toString(8)}, the service's ${s.modes.get(p)}`);
      } catch (e) {
        out.push(`${p}: ${e.message}`);
      }
    }
    return out;
  }
}

// A directory this instance emptied may stay, and so may every directory above it: a directory
// that holds one is not empty.
function mayStay(inst, d) {
  return inst.maybeDirs.has(d) || [...inst.maybeDirs].some((m) => m.startsWith(`${d}/`));
}

async function runModel(options) {
  const run = new Run(options);
  return run.run();
}

module.exports = { runModel, CLASSES, ModelFailure };
