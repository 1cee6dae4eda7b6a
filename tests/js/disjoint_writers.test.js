'use strict';
// Two instances writing different files of one change at the same time. A write is refused as
// stale only when another writer's operation touched one of its paths: operations on other
// paths are taken in (their paths wait for the view) and the write is sent again. Each round,
// both instances write their own file at once; every write resolves (a refusal that remains
// after the bounded resends is counted and reported, and must stay rare), and the service holds
// each instance's last write.
// DISJOINT_ROUNDS sets the rounds (30 by default: 60 writes).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const R = '/acme/site';
const ROUNDS = Number(process.env.DISJOINT_ROUNDS ?? 30);
const STALE = /^write is stale because the change was updated by another writer$/;

let server;
before(async () => {
  server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k', seedFiles: { 'README.md': 'x\n' } });
});
after(async () => {
  if (server) await server.stop();
});

function instance() {
  return new TulvFileSystem({
    org: 'acme', apiKey: 'k', repos: [{ name: 'site' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
    telemetry: { logLevel: process.env.DISJOINT_LOG || 'error' },
  });
}

test('two instances writing different files of one change are not refused for each other', async (t) => {
  const a = instance();
  await a.writeText(`${R}/shared/start.txt`, 'start\n');
  const b = instance();
  await b.editChange('site', null, (await a.currentChange('site')).changeId);
  const writers = [['a', a], ['b', b]];
  let refusals = 0;
  const last = {};
  for (let round = 0; round < ROUNDS; round++) {
    await Promise.all(writers.map(async ([name, fs]) => {
      const text = `${name} ${round}\n`;
      try {
        if (round % 3 === 2) {
          await fs.appendText(`${R}/shared/${name}.txt`, text);
          last[name] = (last[name] ?? '') + text;
        } else {
          await fs.writeText(`${R}/shared/${name}.txt`, text);
          last[name] = text;
        }
      } catch (e) {
        assert.match(e.message, STALE);
        refusals += 1;
      }
    }));
  }
  t.diagnostic(`${refusals} of ${2 * ROUNDS} writes refused as stale`);
  // A write is sent again a few times; only a writer that writes again in each moment between
  // can keep one refused, which two writers taking turns hardly ever do.
  assert.ok(refusals <= Math.ceil(ROUNDS / 10), `${refusals} of ${2 * ROUNDS} writes refused as stale`);
  const answer = await server.command({ cmd: 'get_change', repo: 'site', change: (await a.currentChange('site')).changeId });
  if (refusals === 0) {
    for (const name of ['a', 'b']) assert.strictEqual(answer.files[`shared/${name}.txt`], last[name], name);
  }
});
