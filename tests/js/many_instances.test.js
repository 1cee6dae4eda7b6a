'use strict';
// Many instances in one process: every one of them follows other writers, however many there are.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { loader, runChild } = require('./child.js');

const devServer = JSON.stringify(path.resolve(__dirname, '..', '..', 'testing', 'server', 'dev_server.js'));

test('300 instances all see another writer\'s commit, and so does one made after them',
  { timeout: 300000 }, async () => {
    const r = await runChild(`${loader('tulvfs.node')}
      const { startDevServer } = require(${devServer});
      const kCount = 300;
      const kPatienceMs = 120000;
      const until = async (check, what) => {
        const deadline = Date.now() + kPatienceMs;
        while (!(await check())) {
          if (Date.now() > deadline) throw new Error(what);
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      };
      (async () => {
        const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1',
                                              seedFiles: { 'a.txt': 'old\\n' } });
        const config = { org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
                         apiBaseUrl: server.rest, vcsUrl: 'http://' + server.grpc };
        const all = [];
        for (let i = 0; i < kCount; i++) all.push(new tulvfs.TulvFileSystem(config));
        const first = await Promise.all(all.map((fs) => fs.readText('/acme/site/a.txt')));
        if (!first.every((t) => t === 'old\\n')) throw new Error('a first read was wrong');
        for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
          const open = await server.command({ cmd: 'wait_open_streams', method, count: kCount,
                                              timeout_ms: kPatienceMs });
          if (!open.reached) throw new Error(method + ': ' + open.open + ' streams open');
        }
        await server.command({ cmd: 'apply', repo: 'site',
                               ops: [{ modifyFile: { path: 'a.txt',
                                                     data: Buffer.from('new\\n').toString('base64') } }] });
        await server.command({ cmd: 'snapshot', repo: 'site' });
        const stale = new Set(all.keys());
        await until(async () => {
          await Promise.all([...stale].map(async (i) => {
            if ((await all[i].readText('/acme/site/a.txt')) === 'new\\n') stale.delete(i);
          }));
          return stale.size === 0;
        }, 'instances never saw the commit: ' + [...stale].slice(0, 10).join(', '));
        // A new instance starts at the repository's bookmark and catches up with the change
        // through its own watchers, which start however many run already.
        const late = new tulvfs.TulvFileSystem(config);
        let text;
        await until(async () => (text = await late.readText('/acme/site/a.txt')) === 'new\\n',
                    'a new instance never caught up');
        console.log(JSON.stringify({ late: text }));
        await server.stop();
        process.exit(0);
      })().catch((e) => { console.error(e.message); process.exit(1); });`, { timeoutMs: 280000 });
    assert.strictEqual(r.code, 0, r.stderr);
    assert.deepStrictEqual(JSON.parse(r.stdout), { late: 'new\n' });
  });
