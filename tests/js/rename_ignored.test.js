'use strict';
// mv of ignored entries that the service holds too, end to end over tulv-dev-server: after a
// move that resolves, the destination holds what the caller wrote, here and at the service; a
// move that would hide or strand local content is refused before anything moves.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const R = '/acme/site';
const SEED = {
  '.gitignore': '*.log\ncache/\n',
  'server.log': 'service log\n',
  'trace.log': 'trace\n',
  'cache/keep.txt': 'kept\n',
};
const REFUSED = "'rename from an ignored path to a tracked one' is not supported";

let server;
let fs;

before(async () => {
  server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: SEED });
  fs = new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
});

after(async () => {
  if (server) await server.stop();
});

// Path to text of every file the service holds in the change this instance writes to.
async function serviceFiles() {
  const { changeId } = await fs.currentChange('site');
  const answer = await server.command({ cmd: 'get_change', repo: 'site', change: changeId });
  return Object.fromEntries(
    Object.entries(answer.files).map(([p, v]) => [p, typeof v === 'string' ? v : Buffer.from(v.base64, 'base64').toString()]));
}

test('a held ignored directory holding new local files is not moved to a tracked path', async () => {
  await fs.writeText(`${R}/cache/new.bin`, 'local bytes');
  const cases = [
    { from: 'cache', to: 'stuff', kept: 'cache/new.bin' },
  ];
  for (const c of cases) {
    await assert.rejects(fs.mv(`${R}/${c.from}`, `${R}/${c.to}`), (e) => {
      assert.strictEqual(e.message, REFUSED, c.from);
      return true;
    });
    assert.strictEqual(await fs.readText(`${R}/${c.kept}`), 'local bytes', c.kept);
    assert.strictEqual(await fs.exists(`${R}/${c.to}`), false, c.to);
  }
  const files = await serviceFiles();
  assert.strictEqual(files['server.log'], 'service log\n');
  assert.strictEqual(files['cache/keep.txt'], 'kept\n');
  assert.ok(!('stuff/keep.txt' in files) && !('cache/new.bin' in files));
});

test('a held ignored file untouched here moves at the service', async () => {
  await fs.mv(`${R}/trace.log`, `${R}/trace.txt`);
  assert.strictEqual(await fs.readText(`${R}/trace.txt`), 'trace\n');
  assert.strictEqual(await fs.exists(`${R}/trace.log`), false);
  const files = await serviceFiles();
  assert.strictEqual(files['trace.txt'], 'trace\n');
  assert.ok(!('trace.log' in files));
});
