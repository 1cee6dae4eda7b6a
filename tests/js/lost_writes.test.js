'use strict';
// A call that resolves has taken effect at the service; a call that rejects has changed nothing.
// Each case runs over tulv-dev-server and checks what the service holds in the change the
// instance writes to, not only what the instance reads back.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const REPO = 'docs';
const R = `/acme/${REPO}`;
const SEED = {
  'full.txt': 'thirteen byte',
  'keep.txt': 'keep',
  't/f1': 'one',
  't/d1/x': 'x',
  't/d1/deep/y': 'y',
};
const LINKS = { 'to-nowhere': 'made/by-link.txt', 'up-and-out': '../../other/x', 'to-new': 'new.txt' };

let server;
let fs;

before(async () => {
  server = await startDevServer({
    org: 'acme', repos: [REPO, 'other'], apiKey: 'k1',
    seedFiles: { ...SEED, 'made/.keep': '' }, seedLinks: LINKS,
  });
  fs = new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: REPO }, { name: 'other' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
});

after(async () => {
  if (server) await server.stop();
});

// The files the service holds in the change this instance writes to: path -> text.
async function served() {
  const { changeId } = await fs.currentChange(REPO);
  const answer = await server.command({ cmd: 'get_change', repo: REPO, change: changeId });
  const files = {};
  for (const [p, v] of Object.entries(answer.files)) {
    files[p] = typeof v === 'string' ? v : Buffer.from(v.base64, 'base64').toString('latin1');
  }
  return files;
}

async function rejectsWith(promise, message) {
  await assert.rejects(promise, (e) => {
    assert.strictEqual(e.message, message);
    return true;
  });
}

test('empty writes reach the service before they resolve', async () => {
  // Through each method that can leave a file empty.
  const cases = [
    ['new file by writeText', () => fs.writeText(`${R}/empty/new.txt`, ''), 'empty/new.txt'],
    ['new file by writeBytes', () => fs.writeBytes(`${R}/empty/new.bin`, new Uint8Array(0)), 'empty/new.bin'],
    ['new file by appendText', () => fs.appendText(`${R}/empty/appended.txt`, ''), 'empty/appended.txt'],
    ['rewrite to empty', () => fs.writeText(`${R}/full.txt`, ''), 'full.txt'],
  ];
  for (const [what, call, file] of cases) {
    await call();
    assert.strictEqual((await served())[file], '', what);
    assert.strictEqual(await fs.readText(`${R}/${file}`), '', what);
  }
  // An empty append to an existing file changes nothing.
  await fs.appendText(`${R}/keep.txt`, '');
  assert.strictEqual((await served())['keep.txt'], 'keep');
});

test('concurrent appends to a missing file all land', async () => {
  const file = `${R}/appends/log.txt`;
  const lines = Array.from({ length: 8 }, (_, i) => `line ${i}\n`);
  await Promise.all(lines.map((line) => fs.appendText(file, line)));
  for (const text of [await fs.readText(file), (await served())['appends/log.txt']]) {
    assert.deepStrictEqual(text.split(/(?<=\n)/).sort(), lines, text);
  }
});

test('rm of a path ending in .. is refused before anything goes', async () => {
  await rejectsWith(fs.rm(`${R}/t/d1/..`, true), 'invalid argument: path has no file name component');
  const files = await served();
  for (const f of ['t/f1', 't/d1/x', 't/d1/deep/y']) assert.strictEqual(files[f], SEED[f], f);
  assert.strictEqual(await fs.readText(`${R}/t/d1/deep/y`), 'y');
});

test('an existing name is never replaced by another kind, and nothing is reported done that was not', async () => {
  // A write through a dangling link makes the link's target, as an open that creates does.
  await fs.writeText(`${R}/to-nowhere`, 'through the link');
  assert.strictEqual(await fs.readlink(`${R}/to-nowhere`), 'made/by-link.txt');
  assert.strictEqual((await served())['made/by-link.txt'], 'through the link');
  await fs.appendText(`${R}/to-new`, 'appended through the link');
  assert.strictEqual((await served())['new.txt'], 'appended through the link');
  assert.strictEqual((await fs.lstat(`${R}/to-new`)).isSymbolicLink, true);
  await rejectsWith(fs.writeText(`${R}/up-and-out`, 'x'),
    'invalid argument: cannot create /acme/docs/up-and-out: the symbolic link points outside its repository, to ../../other/x');

  // mkdir and symlink refuse a name that holds anything, a dangling link included.
  await fs.symlink('nowhere/at/all', `${R}/dangling`);
  await rejectsWith(fs.mkdir(`${R}/dangling`), `path already exists: ${R}/dangling`);
  await rejectsWith(fs.mkdir(`${R}/dangling`, true), `path already exists: ${R}/dangling`);
  await rejectsWith(fs.symlink('elsewhere', `${R}/keep.txt`), `path already exists: ${R}/keep.txt`);
  await rejectsWith(fs.symlink('elsewhere', `${R}/t`), `path already exists: ${R}/t`);
  assert.strictEqual(await fs.readlink(`${R}/dangling`), 'nowhere/at/all');
  assert.strictEqual((await served())['keep.txt'], 'keep');
  assert.strictEqual(await fs.readText(`${R}/keep.txt`), 'keep');

  // A directory and a file made at one name at once: exactly one of them is made.
  for (let round = 0; round < 8; round++) {
    const p = `${R}/race/p${round}`;
    const [dir, file] = await Promise.allSettled([fs.mkdir(p, true), fs.writeText(p, 'file')]);
    const stat = await fs.stat(p);
    if (stat.isDirectory) {
      assert.strictEqual(dir.status, 'fulfilled', `round ${round}`);
      assert.strictEqual(file.status, 'rejected', `round ${round}`);
      assert.strictEqual(file.reason.message, `path is a directory: ${p}`);
    } else {
      assert.strictEqual(file.status, 'fulfilled', `round ${round}`);
      assert.strictEqual(dir.status, 'rejected', `round ${round}`);
      assert.strictEqual(dir.reason.message, `path already exists: ${p}`);
      assert.strictEqual((await served())[`race/p${round}`], 'file');
    }
  }
});

test('a name with a NUL byte is refused before anything is made', async () => {
  const before = (await server.command({ cmd: 'counters', method: 'ApplyOps' })).calls;
  const message = 'invalid argument: NUL byte in path component';
  await rejectsWith(fs.writeText(`${R}/n\0x.txt`, 'x'), message);
  await rejectsWith(fs.mkdir(`${R}/d\0`, true), message);
  await rejectsWith(fs.symlink('keep.txt', `${R}/l\0`), message);
  assert.strictEqual((await server.command({ cmd: 'counters', method: 'ApplyOps' })).calls, before);
  assert.ok(!(await fs.readdir(R)).some((name) => name.includes('\0')));
});

test('a write fetches neither the commit it made nor the content it sent, and reads it back without a fetch', async () => {
  const file = `${R}/calls/one.txt`;
  const methods = ['ApplyOps', 'SnapshotChange', 'GetCommit', 'GetBlob'];
  const counts = async () => {
    const out = {};
    for (const method of methods) out[method] = (await server.command({ cmd: 'counters', method })).calls;
    return out;
  };
  await fs.writeText(file, 'first');
  assert.strictEqual(await fs.readText(file), 'first');
  // Whatever the prefetcher started for the first write ends before the count begins.
  for (let last = null, now = JSON.stringify(await counts()); now !== last;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    [last, now] = [now, JSON.stringify(await counts())];
  }
  const before = await counts();
  const writes = 3;
  for (let i = 0; i < writes; i++) {
    await fs.writeText(file, `text ${i}`);
    assert.strictEqual(await fs.readText(file), `text ${i}`);
    assert.deepStrictEqual(await fs.readBytes(file), Buffer.from(`text ${i}`));
  }
  const after = await counts();
  const made = Object.fromEntries(methods.map((m) => [m, after[m] - before[m]]));
  assert.deepStrictEqual(made, { ApplyOps: writes, SnapshotChange: writes, GetCommit: 0, GetBlob: 0 });
});
