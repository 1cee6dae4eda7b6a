'use strict';
// The module in worker threads: registration per environment, instances in several
// environments at once, and environments that go away while others keep working.
const test = require('node:test');
const assert = require('node:assert');
const { loader, runChild } = require('./child.js');

// A worker that loads the addon, builds an instance whose log callback sees one event, and
// posts what it saw.
const workerBody = (addon) => `
  ${loader(addon)}
  const { parentPort } = require('node:worker_threads');
  const names = Object.keys(tulvfs);
  const seen = [];
  const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [] }, (r) => seen.push(r.message));
  tulvfs.emit(fs, 'ERROR', 'from the worker', [], true);
  const poll = setInterval(() => {
    if (seen.length === 0) return;
    clearInterval(poll);
    parentPort.postMessage({ names, seen });
  }, 10);`;

test('the module loads in a worker while the main thread holds instances, and both go on',
  async () => {
    const r = await runChild(`${loader('tulvfs_test.node')}
      const { Worker } = require('node:worker_threads');
      const seen = [];
      const config = { org: 'acme', apiKey: 'k', repos: [] };
      const main = new tulvfs.TulvFileSystem(config, (r) => seen.push(r.message));
      const w = new Worker(${JSON.stringify(workerBody('tulvfs_test.node'))}, { eval: true });
      w.on('message', (m) => {
        w.terminate().then(() => {
          // After the worker's environment is gone.
          tulvfs.emit(main, 'ERROR', 'from the main thread', [], true);
          const again = new tulvfs.TulvFileSystem(config, () => {});
          const poll = setInterval(() => {
            if (seen.length === 0) return;
            clearInterval(poll);
            console.log(JSON.stringify({ worker: m, main: seen }));
          }, 10);
        });
      });`);
    assert.strictEqual(r.code, 0, r.stderr);
    assert.strictEqual(r.stderr, '');
    assert.deepStrictEqual(JSON.parse(r.stdout), {
      worker: { names: ['TulvFileSystem', 'TulvFileSystemWatcher'], seen: ['from the worker'] },
      main: ['from the main thread'],
    });
  });

test('a worker that registered first and exited leaves the module usable in the main thread',
  async () => {
    const r = await runChild(`
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(workerBody('tulvfs_test.node'))}, { eval: true });
      w.on('message', () => {});
      w.on('exit', () => {
        ${loader('tulvfs_test.node')}
        const seen = [];
        const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [] }, (r) => seen.push(r.message));
        tulvfs.emit(fs, 'WARN', 'after the worker', [], true);
        const poll = setInterval(() => {
          if (seen.length === 0) return;
          clearInterval(poll);
          console.log(JSON.stringify(seen));
        }, 10);
      });`);
    assert.strictEqual(r.code, 0, r.stderr);
    assert.deepStrictEqual(JSON.parse(r.stdout), ['after the worker']);
  });

test('a worker ended while its instance still has records queued crashes nothing', async () => {
  // One addon file per process: two would register the same protocol twice.
  const r = await runChild(`${loader('tulvfs_test.node')}
    const { Worker } = require('node:worker_threads');
    const body = ${JSON.stringify(`${loader('tulvfs_test.node')}
      const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [] }, () => {});
      for (let i = 0; i < 1000; i++) tulvfs.emit(fs, 'ERROR', 'queued', [], i % 2 === 0);
      require('node:worker_threads').parentPort.postMessage('ready');`)};
    let ended = 0;
    for (let i = 0; i < 4; i++) {
      const w = new Worker(body, { eval: true });
      w.on('message', () => w.terminate());
      w.on('exit', () => { if (++ended === 4) console.log('ok'); });
    }`);
  assert.strictEqual(r.code, 0, r.stderr);
  assert.strictEqual(r.stdout, 'ok\n');
});

test('the binding pool stops with the first registering environment when it is the only one',
  async () => {
    const r = await runChild(`
      const fs = require('node:fs');
      const { Worker } = require('node:worker_threads');
      const count = () => fs.readdirSync('/proc/self/task').filter((t) => {
        // A thread may end between the listing and the read.
        try { return fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim() === 'tulv-napi'; }
        catch { return false; }
      }).length;
      // Threads name themselves when they start and vanish when they end: wait for a count
      // that satisfies the check, or give up after five seconds.
      const waitFor = (ok) => {
        for (let i = 0; i < 250; i++) {
          const n = count();
          if (ok(n)) return n;
          Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
        }
        return count();
      };
      const counts = [count()];
      // The worker stays until it is terminated: one that ends on its own may be cleaned up
      // before the threads are counted.
      const w = new Worker(${JSON.stringify(`${loader('tulvfs_test.node')}
        require('node:worker_threads').parentPort.postMessage('loaded');
        setInterval(() => {}, 1000);`)}, { eval: true });
      w.on('message', () => { counts.push(waitFor((n) => n > 0)); w.terminate(); });
      w.on('exit', () => {
        counts.push(waitFor((n) => n === 0));
        ${loader('tulvfs_test.node')}
        counts.push(waitFor((n) => n > 0));
        console.log(JSON.stringify(counts));
      });`);
    assert.strictEqual(r.code, 0, r.stderr);
    const [before, inWorker, afterWorker, inMain] = JSON.parse(r.stdout);
    assert.strictEqual(before, 0);
    assert.ok(inWorker > 0);
    assert.strictEqual(afterWorker, 0);
    assert.ok(inMain > 0);
  });

test('a terminated worker\'s queued calls are dropped unstarted and leave the pool to the others',
  async () => {
    // The worker queues far more bodies than the pool has workers, all waiting on the gate.
    const r = await runChild(`${loader('tulvfs_test.node')}
      const { Worker } = require('node:worker_threads');
      const config = { org: 'acme', apiKey: 'k', repos: [] };
      const w = new Worker(${JSON.stringify(`${loader('tulvfs_test.node')}
        const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [] }, () => {});
        for (let i = 0; i < 2000; i++) tulvfs.waitCall.call(fs);
        require('node:worker_threads').parentPort.postMessage('queued');`)}, { eval: true });
      w.on('message', () => w.terminate());
      w.on('exit', async () => {
        const fs = new tulvfs.TulvFileSystem(config, () => {});
        tulvfs.release(0);
        const mine = await tulvfs.waitCall.call(fs);
        // Until the pool is idle: whatever of the worker's was still queued would have run by then.
        tulvfs.releaseAndDrain();
        console.log(JSON.stringify({ mine, started: tulvfs.waitCallsStarted() }));
      });`);
    assert.strictEqual(r.code, 0, r.stderr);
    const { mine, started } = JSON.parse(r.stdout);
    assert.strictEqual(mine, 'released');
    // Only the bodies running when the worker ended (at most one per pool worker) and ours.
    assert.ok(started <= 257, `${started} bodies started`);
  });

// Awaited chains of answers given at once leave answers kept for a turn's end that has not come
// yet; workers ended in the middle of them, and one whose chain ends by itself, crash nothing,
// and the main thread's chain still lets its timer fire.
test('workers ended in the middle of awaited chains of quick answers crash nothing', async () => {
  const r = await runChild(`${loader('tulvfs_test.node')}
    const { Worker } = require('node:worker_threads');
    const body = ${JSON.stringify(`${loader('tulvfs_test.node')}
      const { parentPort, workerData } = require('node:worker_threads');
      const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [] }, () => {});
      (async () => {
        for (let i = 0; workerData.endless || i < 20000; i++) {
          if (i === 2000) parentPort.postMessage('running');
          await fs.stat('/');
        }
      })();`)};
    let ended = 0;
    const done = () => {
      if (++ended < 5) return;
      const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [] }, () => {});
      let fired = false;
      setTimeout(() => { fired = true; }, 20);
      (async () => {
        let n = 0;
        while (!fired) {
          await fs.stat('/');
          n++;
        }
        console.log(n > 0 ? 'ok' : 'no stat');
      })();
    };
    for (let i = 0; i < 5; i++) {
      const w = new Worker(body, { eval: true, workerData: { endless: i < 4 } });
      w.on('message', () => { if (i < 4) w.terminate(); });
      w.on('exit', done);
    }`);
  assert.strictEqual(r.code, 0, r.stderr);
  assert.strictEqual(r.stdout, 'ok\n');
});
