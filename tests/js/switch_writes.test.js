'use strict';
// Writes of one instance while the same instance switches to a new change, with nobody else
// writing: a write in flight lands on the change it was sent to, and every write made after the
// switch resolved lands on the new change. None is refused as stale: no other writer exists. (A
// write in flight to a file the new change does not hold may fail as "path not found".)
// SWITCH_ROUNDS sets the rounds (12 by default).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const R = '/acme/site';
const ROUNDS = Number(process.env.SWITCH_ROUNDS ?? 12);

let server;
before(async () => {
  server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k', seedFiles: { 'README.md': 'x\n' } });
});
after(async () => {
  if (server) await server.stop();
});

test('writes beside a switch of the same instance are never refused as stale', async () => {
  const fs = new TulvFileSystem({
    org: 'acme', apiKey: 'k', repos: [{ name: 'site' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`, telemetry: { logLevel: 'error' },
  });
  await fs.newChange('site', 'main');
  const stale = [];
  const write = (file, text) => fs.writeText(`${R}/d/${file}`, text).catch((e) => {
    if (/stale/.test(e.message)) stale.push(`${file}: ${e.message}`);
    else if (file === 'after.txt') throw e;
  });
  for (let round = 0; round < ROUNDS; round++) {
    // The change-operation watcher still has the writes' operations to handle when the switch
    // takes the repository to a change that has none.
    await Promise.all([
      ...['a', 'b', 'c', 'd'].map((name) => write(`${name}.txt`, `${name} ${round}\n`)),
      fs.newChange('site', 'main'),
    ]);
    await write('after.txt', `after ${round}\n`);
    const change = (await fs.currentChange('site')).changeId;
    const answer = await server.command({ cmd: 'get_change', repo: 'site', change });
    assert.strictEqual(answer.files['d/after.txt'], `after ${round}\n`, `round ${round}`);
  }
  assert.deepStrictEqual(stale, []);
});

// `editChange` to the change already followed resets the view while appends to shared new files
// wait for the write handle: none is refused as stale, and every append that resolved is in the
// file at the service.
test('appends beside editChange to the current change are neither refused nor lost', async () => {
  const fs = new TulvFileSystem({
    org: 'acme', apiKey: 'k', repos: [{ name: 'site' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`, telemetry: { logLevel: 'error' },
  });
  await fs.newChange('site', 'main');
  const failed = [];
  const landed = new Map();
  let done = false;
  const lane = async (l) => {
    for (let i = 0; i < ROUNDS * 8; i++) {
      const name = i % 5 === 4 ? `e${Math.floor(i / 5)}/x.txt` : `e/f${Math.floor(i / 2)}.txt`;
      const line = `lane ${l} ${i}\n`;
      try {
        await fs.appendText(`${R}/${name}`, line);
        landed.set(name, [...(landed.get(name) ?? []), line]);
      } catch (e) {
        failed.push(`${name}: ${e.message}`);
      }
    }
  };
  const resets = (async () => {
    while (!done) {
      await new Promise((resolve) => setTimeout(resolve, 50 + Math.random() * 100));
      if (!done) await fs.editChange('site', null, (await fs.currentChange('site')).changeId);
    }
  })();
  await Promise.all([0, 1, 2, 3, 4, 5].map(lane)).finally(() => { done = true; });
  await resets;
  assert.deepStrictEqual(failed, []);
  const change = (await fs.currentChange('site')).changeId;
  const answer = await server.command({ cmd: 'get_change', repo: 'site', change });
  const lost = [...landed].flatMap(([name, lines]) =>
    lines.filter((line) => !(answer.files[name] ?? '').includes(line)).map((line) => `${name}: ${line}`));
  assert.deepStrictEqual(lost, []);
});
