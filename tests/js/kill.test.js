'use strict';
// A child process writes through TulvFileSystem and is killed with SIGKILL at a random moment:
// every call whose promise resolved before the kill is at the service (an empty write too: a
// new empty file exists, a file rewritten to empty is empty), and a call in flight at the kill
// either took effect whole or not at all. The child (kill_child.js) reports each call
// before it starts and after it resolved; the parent replays the reports on a model and compares
// the child's change at the service with it. The seed of a failing round is in the message;
// KILL_SEED and KILL_ROUNDS run other or more rounds by hand.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { Rng } = require('./stress_model.js');

const BASE_SEED = Number(process.env.KILL_SEED || 20261212);
const ROUNDS = Number(process.env.KILL_ROUNDS || 6);
const WRITERS = 4;

let server;

before(async () => {
  server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1' });
});

after(async () => {
  if (server) await server.stop();
});

// Runs one child until it has reported `killAfter` resolutions, kills it `delayMs` later and
// resolves to its reports and how it ended.
function runChild(seed, prefix, killAfter, delayMs) {
  // A killed process cannot remove its write buffer's scratch folders: they go with this one.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tulvfs-kill-'));
  const child = spawn(process.execPath, [path.join(__dirname, 'kill_child.js')], {
    env: {
      ...process.env, KILL_GRPC: server.grpc, KILL_REST: server.rest, KILL_SEED: String(seed),
      KILL_WRITERS: String(WRITERS), KILL_PREFIX: prefix, TMPDIR: tmp,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const reports = [];
  let stderr = '';
  let done = 0;
  let killTimer;
  child.stderr.on('data', (d) => { stderr += d; });
  let torn = null;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    assert.strictEqual(torn, null, `a torn report before the last one: ${torn}`);
    let report;
    try {
      report = JSON.parse(line);
    } catch {
      // The kill can land while a long report is being written: the call it announces had not
      // started, as a call starts only once its report is written.
      torn = line.slice(0, 80);
      return;
    }
    reports.push(report);
    if (report.done && ++done === killAfter) {
      killTimer = setTimeout(() => child.kill('SIGKILL'), delayMs);
    }
  });
  // A child that stops making progress is killed too, and the round then fails on its exit.
  const watchdog = setTimeout(() => child.kill('SIGKILL'), 60000);
  return new Promise((resolve) => {
    child.on('close', (code, signal) => {
      clearTimeout(watchdog);
      clearTimeout(killTimer);
      fs.rmSync(tmp, { recursive: true, force: true });
      resolve({ reports, code, signal, stderr, done });
    });
  });
}

// The state of one writer's subtree after `ops`: path -> { kind, data }.
function replay(ops) {
  const state = new Map();
  for (const op of ops) {
    const data = op.data === undefined ? undefined : Buffer.from(op.data, 'base64');
    switch (op.op) {
      case 'write':
        state.set(op.path, { kind: 'file', data });
        break;
      case 'append':
        state.set(op.path, { kind: 'file', data: Buffer.concat([state.get(op.path).data, data]) });
        break;
      case 'cp':
        state.set(op.to, { kind: 'file', data: state.get(op.from).data });
        break;
      case 'mv':
        state.set(op.to, state.get(op.from));
        state.delete(op.from);
        break;
      case 'rm':
        state.delete(op.path);
        break;
      case 'symlink':
        state.set(op.path, { kind: 'link', data: Buffer.from(op.target) });
        break;
      default:
        throw new Error(`unknown op ${op.op}`);
    }
  }
  return state;
}

function same(state, files, modes) {
  if (state.size !== files.size) return false;
  for (const [p, e] of state) {
    if (!files.get(p)?.equals(e.data)) return false;
    if (modes[p] !== (e.kind === 'link' ? 120000 : 100644)) return false;
  }
  return true;
}

// What the service holds against `state`, path by path.
function differences(state, files, modes) {
  const out = [];
  const kind = (p) => (modes[p] === 120000 ? 'link' : 'file');
  for (const [p, e] of state) {
    const got = files.get(p);
    if (!got) out.push(`${p}: expected ${e.kind} of ${e.data.length} bytes, absent`);
    else if (!got.equals(e.data) || kind(p) !== e.kind) out.push(`${p}: expected ${e.kind} of ${e.data.length} bytes, service has ${kind(p)} of ${got.length}`);
  }
  for (const [p, got] of files) if (!state.has(p)) out.push(`${p}: not expected, service has ${kind(p)} of ${got.length} bytes`);
  return out.join('; ');
}

function describe(state) {
  return [...state].map(([p, e]) => `${p} (${e.kind}, ${e.data.length} bytes)`).join(', ') || 'nothing';
}

test('every call resolved before a SIGKILL is at the service, one in flight is whole or absent', async () => {
  for (let round = 0; round < ROUNDS; round++) {
    const seed = BASE_SEED + round;
    const rng = new Rng(seed);
    const prefix = `r${round}w`;
    const killAfter = 3 + rng.int(60);
    const delayMs = rng.int(30);
    const what = `kill round ${round} (KILL_SEED=${seed} KILL_ROUNDS=1), killed ${delayMs} ms after ${killAfter} resolutions`;
    const { reports, code, signal, stderr, done } = await runChild(seed, prefix, killAfter, delayMs);
    assert.strictEqual(signal, 'SIGKILL', `${what}: the child ended by itself (code ${code}): ${stderr}\n${JSON.stringify(reports.filter((r) => r.error))}`);
    assert.ok(done >= killAfter, `${what}: only ${done} resolutions`);
    const change = reports.find((r) => r.change)?.change;
    assert.ok(change, `${what}: no change reported`);

    const answer = await server.command({ cmd: 'get_change', repo: 'site', change });
    const files = new Map();
    for (const [p, v] of Object.entries(answer.files)) {
      files.set(p, typeof v === 'string' ? Buffer.from(v) : Buffer.from(v.base64, 'base64'));
    }
    for (let w = 0; w < WRITERS; w++) {
      const started = reports.filter((r) => r.start && r.start.w === w).map((r) => r.start);
      const resolved = new Set(reports.filter((r) => r.done && r.done.w === w).map((r) => r.done.seq));
      // Each writer makes one call at a time: all but perhaps its last call resolved.
      const inFlight = started.filter((op) => !resolved.has(op.seq));
      assert.ok(inFlight.length <= 1 && (inFlight.length === 0 || inFlight[0] === started[started.length - 1]),
        `${what}: writer ${w} reports out of order`);
      const ops = started.filter((op) => resolved.has(op.seq));
      const mine = new Map([...files].filter(([p]) => p.startsWith(`${prefix}${w}/`)));
      const without = replay(ops);
      if (same(without, mine, answer.modes)) continue;
      if (inFlight.length === 1) {
        const withIt = replay([...ops, inFlight[0]]);
        if (same(withIt, mine, answer.modes)) continue;
      }
      assert.fail(`${what}: writer ${w}'s files at the service: ${describe(new Map([...mine].map(([p, d]) => [p, { kind: answer.modes[p] === 120000 ? 'link' : 'file', data: d }])))}\n` +
        `expected after ${ops.length} resolved calls: ${describe(without)}\n` +
        `differences from that: ${differences(without, mine, answer.modes)}` +
        (inFlight.length ? `\nor with the call in flight (${inFlight[0].op}): ${describe(replay([...ops, inFlight[0]]))}` : ''));
    }
    // Nothing else was written to the change.
    const others = [...files.keys()].filter((p) => !/^\d+\//.test(p.slice(prefix.length)) || !p.startsWith(prefix));
    assert.deepStrictEqual(others.sort(), [`${prefix}-forked.txt`], `${what}: other files in the change`);
  }
});
