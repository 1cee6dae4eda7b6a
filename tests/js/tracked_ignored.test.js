'use strict';
// Ignore rules against files the repository holds, end to end over tulv-dev-server: a file the
// service holds is uploaded whatever the rules (the repository's own or the built-in ones) say,
// and only a new path a rule matches stays in this instance.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const R = '/acme/site';
// Each tracked name is matched by a rule: `*.log` from the repository, the others built in.
const TRACKED = ['keep.log', 'Thumbs.db', 'core', 'src/core/index.js', '.hg/hgrc', 'docs/#draft#'];
const SEED = {
  '.gitignore': '*.log\n',
  ...Object.fromEntries(TRACKED.map((p) => [p, 'v1\n'])),
  'notes.txt': 'notes\n',
};

let server;
let fs;

function instance(repo) {
  return new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [repo],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
}

before(async () => {
  server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: SEED });
  fs = instance({ name: 'site' });
});

after(async () => {
  if (server) await server.stop();
});

// Path to text of every file the service holds in the change this instance writes to.
async function serviceFiles() {
  const { changeId } = await fs.currentChange('site');
  const answer = await server.command({ cmd: 'get_change', repo: 'site', change: changeId });
  return Object.fromEntries(Object.entries(answer.files).map(([p, v]) => [
    p, typeof v === 'string' ? v : Buffer.from(v.base64, 'base64').toString()]));
}

// Writes are uploaded in the background: waits until the service holds `want` (path to text),
// then answers another instance on that change, which sees only what reached the service.
async function freshOnceHeld(want) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const files = await serviceFiles();
    if (Object.entries(want).every(([p, text]) => files[p] === text)) break;
    assert.ok(Date.now() < deadline, `the service never held ${JSON.stringify(want)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const { changeId } = await fs.currentChange('site');
  return instance({ name: 'site', changeId });
}

test('a tracked file under an ignore rule is uploaded; a new ignored path stays local', async () => {
  for (const p of TRACKED) await fs.writeText(`${R}/${p}`, 'v2\n');
  // New paths a rule matches, made by a write or by a copy of a tracked file.
  const local = ['new.log', 'core.1', 'notes~', 'src/core/new.js', '.hg/new', 'copy.log'];
  for (const p of local.slice(0, -1)) await fs.writeText(`${R}/${p}`, 'v2\n');
  await fs.cp(`${R}/keep.log`, `${R}/copy.log`);

  const other = await freshOnceHeld(Object.fromEntries(TRACKED.map((p) => [p, 'v2\n'])));
  for (const p of TRACKED) {
    assert.strictEqual(await fs.readText(`${R}/${p}`), 'v2\n', `${p} here`);
    assert.strictEqual(await other.readText(`${R}/${p}`), 'v2\n', `${p} at the service`);
  }
  for (const p of local) {
    assert.strictEqual(await fs.readText(`${R}/${p}`), 'v2\n', `${p} here`);
    assert.strictEqual(await other.exists(`${R}/${p}`), false, `${p} at the service`);
  }
});

test('a tracked file renamed onto an ignored name stays tracked there', async () => {
  await fs.mv(`${R}/notes.txt`, `${R}/notes.log`);
  await fs.writeText(`${R}/notes.log`, 'renamed\n');
  const other = await freshOnceHeld({ 'notes.log': 'renamed\n' });
  assert.strictEqual(await other.readText(`${R}/notes.log`), 'renamed\n');
  assert.strictEqual(await other.exists(`${R}/notes.txt`), false);
});
