'use strict';
// The process's resident memory after many writes, once the instances that made them are dropped
// and collected, against the resident memory the same process had before the writes (after a
// warm-up instance had come and gone). Lower is better: a ratio near 1 means the memory the writes
// took was given back.
//   node bench/js/rss_after_writes.js [--quick] [--delay-ms N]
const c = require('./common.js');

const REPO = 'rss';
const INSTANCES = 3;

function rssMiB() {
  return process.memoryUsage.rss() / 2 ** 20;
}

async function main({ quick, delayMs }) {
  const writes = quick ? 300 : 20000;
  const server = await c.startService({ [REPO]: { 'seed.txt': 'seed\n' } }, delayMs);
  try {
    // A first instance and a first write load what every later one shares (channels, TLS,
    // caches' fixed parts): the baseline is taken after it is gone.
    {
      const warm = c.openFs(server, REPO);
      await warm.writeText(`/${c.ORG}/${REPO}/warm.txt`, 'warm');
    }
    for (let i = 0; i < 5; i++) {
      c.collect();
      await new Promise((r) => setTimeout(r, 100));
    }
    const before = rssMiB();
    const start = c.now();
    let instances = Array.from({ length: INSTANCES }, () => c.openFs(server, REPO));
    const body = 'x'.repeat(4096);
    await c.throughput(async (i) => {
      const fs = instances[i % INSTANCES];
      await fs.writeText(`/${c.ORG}/${REPO}/d${i % INSTANCES}/f${i % 500}.txt`, body + i);
    }, writes, 64);
    const seconds = c.now() - start;
    const peak = rssMiB();
    instances = null;
    for (let i = 0; i < 10; i++) {
      c.collect();
      await new Promise((r) => setTimeout(r, 200));
    }
    const after = rssMiB();
    console.log(`rss after ${writes} writes on ${INSTANCES} instances (${seconds.toFixed(1)} s): ` +
                `before ${before.toFixed(0)} MiB, peak ${peak.toFixed(0)} MiB, ` +
                `after drop ${after.toFixed(0)} MiB`);
    return [c.report({
      name: `RSS after ${writes} writes, instances dropped`, kind: 'latency', ours: after,
      reference: before, unit: 'MiB', delayMs,
      note: `reference: the RSS before the writes; peak ${peak.toFixed(0)} MiB`,
    })];
  } finally {
    await server.stop();
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
