'use strict';
// Warm reads: throughput of `readText` of a 1 KiB file, `stat` of a file and `readdir` of a
// 100-entry directory, each read once beforehand so that only the module's own work is measured,
// against `fs.promises.readFile`, `stat` and `readdir` of the same files on a tmpfs folder
// (/dev/shm). Both sides keep the same number of calls in flight.
//   node bench/js/warm_reads.js [--quick] [--delay-ms N]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const c = require('./common.js');

const REPO = 'warm';

async function main({ quick, delayMs }) {
  const entries = quick ? 10 : 100;
  // Resolving a path inside a repository asks the service for the repository's commit, so with
  // a standing delay every call takes at least that long: fewer calls then.
  const count = quick ? 200 : delayMs > 0 ? 800 : 20000;
  const concurrency = 16;
  const files = { 'one.txt': 'x'.repeat(1024) };
  for (let i = 0; i < entries; i++) files[`dir/f${String(i).padStart(3, '0')}.txt`] = `${i}\n`;

  const shmBase = fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();
  const local = fs.mkdtempSync(path.join(shmBase, 'tulvfs-bench-'));
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(local, name)), { recursive: true });
    fs.writeFileSync(path.join(local, name), content);
  }
  const server = await c.startService({ [REPO]: files }, delayMs);
  try {
    const tfs = c.openFs(server, REPO);
    const R = `/${c.ORG}/${REPO}`;
    // Warm: every path below is read once.
    await tfs.readText(`${R}/one.txt`);
    await tfs.stat(`${R}/dir/f000.txt`);
    await tfs.readdir(`${R}/dir`);
    if ((await tfs.readdir(`${R}/dir`)).length !== entries) throw new Error('listing is short');
    const p = fs.promises;
    const cases = [
      { name: 'readText 1 KiB', goal: 3,
        ours: () => tfs.readText(`${R}/one.txt`),
        reference: () => p.readFile(path.join(local, 'one.txt'), 'utf8') },
      { name: 'stat', goal: 2,
        ours: () => tfs.stat(`${R}/dir/f000.txt`),
        reference: () => p.stat(path.join(local, 'dir', 'f000.txt')) },
      { name: `readdir ${entries} entries`, goal: 2,
        ours: () => tfs.readdir(`${R}/dir`),
        reference: () => p.readdir(path.join(local, 'dir')) },
    ];
    const results = [];
    for (const k of cases) {
      // A short run of each first, so that neither side pays for the engine's warm-up.
      await c.throughput(k.reference, Math.min(count, 2000), concurrency);
      await c.throughput(k.ours, Math.min(count, 2000), concurrency);
      const reference = await c.throughput(k.reference, count, concurrency);
      const ours = await c.throughput(k.ours, count, concurrency);
      results.push(c.report({
        name: `warm ${k.name}`, kind: 'throughput', ours, reference, unit: 'ops/s', goal: k.goal,
        delayMs, note: `${concurrency} in flight; reference fs.promises on ${shmBase}`,
      }));
    }
    return results;
  } finally {
    await server.stop();
    fs.rmSync(local, { recursive: true, force: true });
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
