'use strict';
// The child process of the kill test: writers, each in its own subtree of one repository, write
// (now and then empty content, to a new file or over an existing one), append, copy, move, remove
// and link files one call after the other until the process is killed. Every call is reported
// on standard output as one JSON line before it starts
// ({"start": ...} with all the parent needs to replay it) and one after its promise resolved
// ({"done": ...}). Standard output is a pipe, which Node writes synchronously on Linux: a line
// is in the pipe before the next statement runs, so the parent never misses a resolution that
// happened before the kill.
//
// Environment: KILL_GRPC, KILL_REST (the service), KILL_SEED, KILL_WRITERS, KILL_PREFIX (the
// subtree prefix of this child, so that several children write to disjoint paths).
const nodeFs = require('node:fs');
const { TulvFileSystem } = require('../..');
const { Rng } = require('./stress_model.js');

const ROOT = '/acme/site';
const seed = Number(process.env.KILL_SEED);
const writers = Number(process.env.KILL_WRITERS || 4);
const prefix = process.env.KILL_PREFIX || 'k';

// Written straight to the pipe: process.stdout queues writes to a pipe in the process, and a
// report still queued at the kill would be lost while its call may already have taken effect.
function report(line) {
  nodeFs.writeSync(1, `${JSON.stringify(line)}\n`);
}

// Mostly small, sometimes a megabyte or more, so that a kill lands inside an upload as well.
function content(rng) {
  const roll = rng.next();
  const size = roll < 0.6 ? 1 + rng.int(100) : roll < 0.9 ? 100 + rng.int(64 * 1024) : (1 << 20) + rng.int(1 << 20);
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i += 1 + rng.int(64)) bytes[i] = rng.int(256);
  return bytes;
}

// What a whole-file write puts: now and then nothing at all.
function written(rng) {
  return rng.chance(0.2) ? Buffer.alloc(0) : content(rng);
}

async function writer(fs, id) {
  const rng = new Rng(seed * 7919 + id);
  const dir = `${prefix}${id}`;
  const files = [];
  let n = 0;
  const fresh = () => `${dir}/f${++n}`;
  for (let seq = 0; ; seq++) {
    let op;
    const roll = rng.next();
    if (files.length === 0 || roll < 0.3) {
      op = { op: 'write', path: fresh(), data: written(rng) };
    } else if (roll < 0.5) {
      op = { op: 'write', path: rng.pick(files), data: written(rng) };
    } else if (roll < 0.65) {
      op = { op: 'append', path: rng.pick(files), data: content(rng).subarray(0, 1 + rng.int(500)) };
    } else if (roll < 0.75) {
      op = { op: 'cp', from: rng.pick(files), to: fresh() };
    } else if (roll < 0.85) {
      op = { op: 'mv', from: rng.pick(files), to: fresh() };
    } else if (roll < 0.93) {
      op = { op: 'rm', path: rng.pick(files) };
    } else {
      op = { op: 'symlink', path: `${dir}/l${++n}`, target: `f${rng.int(n) + 1}` };
    }
    report({ start: { w: id, seq, ...op, data: op.data?.toString('base64') } });
    const at = (p) => `${ROOT}/${p}`;
    switch (op.op) {
      case 'write':
        if (rng.chance(0.5)) await fs.writeBytes(at(op.path), op.data);
        else if (op.data.length === 0) await fs.writeText(at(op.path), '');
        else await fs.writeText(at(op.path), op.data.toString('base64'), 'base64');
        if (!files.includes(op.path)) files.push(op.path);
        break;
      case 'append':
        await fs.appendBytes(at(op.path), op.data);
        break;
      case 'cp':
        await fs.cp(at(op.from), at(op.to));
        files.push(op.to);
        break;
      case 'mv':
        await fs.mv(at(op.from), at(op.to));
        files.splice(files.indexOf(op.from), 1, op.to);
        break;
      case 'rm':
        await fs.rm(at(op.path));
        files.splice(files.indexOf(op.path), 1);
        break;
      case 'symlink':
        await fs.symlink(op.target, at(op.path));
        break;
    }
    report({ done: { w: id, seq } });
  }
}

async function main() {
  const fs = new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
    apiBaseUrl: process.env.KILL_REST, vcsUrl: `http://${process.env.KILL_GRPC}`,
  });
  // The first write forks the change that all later writes go to.
  await fs.writeText(`${ROOT}/${prefix}-forked.txt`, 'forked');
  report({ change: (await fs.currentChange('site')).changeId });
  await Promise.all(Array.from({ length: writers }, (_, id) => writer(fs, id)));
}

main().catch((e) => {
  report({ error: e.message });
  process.exit(1);
});
