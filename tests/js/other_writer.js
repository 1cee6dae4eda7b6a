'use strict';
// An instance of the test addon that follows acme/site on a test service, and another writer
// that changes the same change through the service's own model.
//
//   const { tulvfs, following, forked, externalApply, serviceText, until } = require('./other_writer.js');
//   const { server, fs } = await forked({ 'f.txt': 'base\n' });
//   await externalApply(server, fs, [modify('f.txt', 'theirs\n')]);
//   await server.command({ cmd: 'snapshot', repo: 'site' });
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { testAddon } = require('./child.js');

// The test addon: `recordedOpId` shows what the realtime watchers hold.
const tulvfs = testAddon();

const kPatienceMs = 20000;
const base64 = (text) => Buffer.from(text).toString('base64');
const decode = (data) => Buffer.from(data, 'base64').toString();
const modify = (p, text) => ({ modifyFile: { path: p, data: base64(text) } });

// Waits until `check()` holds; fails with `what` after the patience.
async function until(check, what) {
  const deadline = Date.now() + kPatienceMs;
  while (!(await check())) {
    assert.ok(Date.now() < deadline, what);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

function instance(server) {
  return new tulvfs.TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
}

async function streamsOpen(server, count = 1) {
  for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
    const r = await server.command({ cmd: 'wait_open_streams', method, count });
    assert.ok(r.reached, `${method} stream open`);
  }
}

// A service whose site holds `seed`, and an instance that has listed site; with `streams`, once
// both realtime streams are open.
async function following(seed, { streams = true } = {}) {
  const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: seed });
  const fs = instance(server);
  await fs.readdir('/acme/site');
  if (streams) await streamsOpen(server);
  return { server, fs };
}

async function serviceText(server, p) {
  const change = await server.command({ cmd: 'get_change', repo: 'site' });
  const held = change.files[p];
  if (held === undefined) return undefined;
  return typeof held === 'string' ? held : decode(held.base64);
}

// As `following`, with this instance's first write made: it forks the change that every later
// write of ours goes to, and that the other writer's commands go to as well.
async function forked(seed) {
  const { server, fs } = await following({ ...seed, 'forked.txt': 'seed\n' });
  await fs.writeText('/acme/site/forked.txt', 'forked\n');
  const { changeId } = await fs.currentChange('site');
  const command = server.command.bind(server);
  server.command = (c) => command(['apply', 'snapshot', 'get_change'].includes(c.cmd) && !c.change
    ? { ...c, change: changeId } : c);
  await until(async () => (await serviceText(server, 'forked.txt')) === 'forked\n',
    'the forked change never held our first write');
  return { server, fs };
}

// Another writer's operations, once this instance's change watcher has them; resolves to the
// op id.
async function externalApply(server, fs, ops) {
  const applied = await server.command({ cmd: 'apply', repo: 'site', ops });
  await until(() => tulvfs.recordedOpId(fs, 'site') >= applied.last_op_id,
    `the change watcher never recorded op ${applied.last_op_id}`);
  return applied.last_op_id;
}

module.exports = {
  tulvfs, kPatienceMs, base64, decode, modify, until, instance, streamsOpen, following, forked,
  serviceText, externalApply,
};
