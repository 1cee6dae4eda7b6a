'use strict';
// Warm read of a 64 MiB file: `readBytes` of a file the instance has read once already, so that
// only the copy out of its cache is measured, against `fs.promises.readFile` of the same bytes on
// a tmpfs folder (/dev/shm). Both sides make one copy into a fresh result.
//   node bench/js/warm_big_read.js [--quick] [--delay-ms N]
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const c = require('./common.js');

const REPO = 'warmbig';

async function main({ quick, delayMs }) {
  const size = quick ? 64 << 10 : 64 << 20;
  // Rounds of each side, taken in turn, and their median: the machine is shared.
  const rounds = quick ? 2 : 15;
  const content = crypto.randomBytes(size);
  const shmBase = fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();
  const local = fs.mkdtempSync(path.join(shmBase, 'tulvfs-bench-'));
  const localFile = path.join(local, 'big.bin');
  fs.writeFileSync(localFile, content);
  const server = await c.startService({ [REPO]: { 'big.bin': content } }, delayMs);
  try {
    const tfs = c.openFs(server, REPO);
    const file = `/${c.ORG}/${REPO}/big.bin`;
    if (!content.equals(await tfs.readBytes(file))) throw new Error('the bytes read differ');
    const ours = [];
    const reference = [];
    for (let i = 0; i < rounds; i++) {
      ours.push(await c.timed(() => tfs.readBytes(file)));
      c.collect();
      reference.push(await c.timed(() => fs.promises.readFile(localFile)));
      c.collect();
    }
    const mib = size / (1 << 20);
    return [c.report({
      name: `warm readBytes ${mib} MiB`, kind: 'throughput', ours: mib / c.median(ours),
      reference: mib / c.median(reference), unit: 'MiB/s (median)', goal: 1.0, delayMs,
      note: 'reference: fs.promises.readFile of the same bytes on tmpfs',
    })];
  } finally {
    await server.stop();
    fs.rmSync(local, { recursive: true, force: true });
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
