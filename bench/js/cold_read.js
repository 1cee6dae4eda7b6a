'use strict';
// Cold read of a 64 MiB file: `readBytes` on a new instance, whose caches hold nothing, against
// one bare GetBlob stream of the same blob through the generated gRPC stub in C++
// (tulv-bench-bare, timed there). The instance resolves the path with a `stat` first (that
// fetches no content), so both sides time the content alone.
//   node bench/js/cold_read.js [--quick] [--delay-ms N]
const crypto = require('node:crypto');
const c = require('./common.js');

const REPO = 'cold';

async function main({ quick, delayMs }) {
  const size = quick ? 64 << 10 : 64 << 20;
  const runs = quick ? 1 : 5;
  const content = crypto.randomBytes(size);
  const server = await c.startService({ [REPO]: { 'big.bin': content } }, delayMs);
  try {
    const file = `/${c.ORG}/${REPO}/big.bin`;
    const ours = [];
    for (let i = 0; i < runs; i++) {
      const tfs = c.openFs(server, REPO);
      if ((await tfs.stat(file)).size !== size) throw new Error('wrong size');
      let got;
      ours.push(await c.timed(async () => { got = await tfs.readBytes(file); }));
      if (!content.equals(got)) throw new Error('the bytes read differ');
      got = null;
      c.collect();
    }
    const bare = await c.bare(server, REPO, ['get-blob', c.blobId(content), runs]);
    if (bare.bytes !== size) throw new Error('the bare stream is short');
    const mib = size / (1 << 20);
    return [c.report({
      name: `cold read ${mib} MiB`, kind: 'throughput', ours: mib / c.median(ours),
      reference: mib / c.median(bare.seconds), unit: 'MiB/s (median)', goal: 0.9, delayMs,
      note: 'reference: one GetBlob stream made bare from C++ (tulv-bench-bare)',
    })];
  } finally {
    await server.stop();
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
