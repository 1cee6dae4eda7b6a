'use strict';
// `readdir` of a big folder right after a write into it, against a warm `readdir` of the same
// folder with nothing written between. Each write (a new file, a changed file, a removed file,
// a renamed file, in turn) gives the folder a new tree; ours makes its new listing from the one
// it holds, so the reference is what a listing costs when nothing has to be fetched.
//   node bench/js/listing_after_write.js [--entries N] [--quick] [--delay-ms N]
// --entries: the folder's size (default 20,000; 100,000 takes minutes, most of it the test
// service paging its first listing).
const c = require('./common.js');

const REPO = 'listing';

function takeEntries(argv) {
  const at = argv.indexOf('--entries');
  if (at < 0) return { argv, entries: undefined };
  const entries = Number(argv[at + 1]);
  if (!Number.isInteger(entries) || entries < 1) c.parseArgs(['--entries-must-be-a-whole-number']);
  return { argv: [...argv.slice(0, at), ...argv.slice(at + 2)], entries };
}

async function listTrees(server) {
  return (await server.command({ cmd: 'counters', method: 'ListTree' })).calls;
}

async function main({ quick, delayMs }, requested) {
  const entries = requested ?? (quick ? 500 : 20000);
  const runs = quick ? 4 : 20;
  const files = {};
  for (let i = 0; i < entries; i++) files[`big/f${String(i).padStart(6, '0')}.txt`] = `${i}\n`;
  const server = await c.startService({ [REPO]: files }, delayMs);
  try {
    const tfs = c.openFs(server, REPO);
    const dir = `/${c.ORG}/${REPO}/big`;
    const cold = await c.timed(() => tfs.readdir(dir));
    // The first write forks the change the later ones go to.
    await tfs.writeText(`${dir}/start.txt`, 'start\n');
    await tfs.readdir(dir);

    const warm = [];
    for (let i = 0; i < runs; i++) warm.push(await c.timed(() => tfs.readdir(dir)));

    const writes = [
      (i) => tfs.writeText(`${dir}/new${i}.txt`, `${i}\n`),
      (i) => tfs.writeText(`${dir}/f000001.txt`, `changed ${i}\n`),
      (i) => tfs.rm(`${dir}/f${String(i).padStart(6, '0')}.txt`),
      (i) => tfs.mv(`${dir}/new${i - 3}.txt`, `${dir}/moved${i}.txt`),
    ];
    const afterWrite = [];
    let listings = 0;
    let expected = entries + 1;
    for (let i = 0; i < runs; i++) {
      const kind = i % writes.length;
      // The rename moves the file the round's first step made.
      await writes[kind](i);
      if (kind === 0) expected += 1;
      if (kind === 2) expected -= 1;
      const before = await listTrees(server);
      let names;
      afterWrite.push(await c.timed(async () => {
        names = await tfs.readdir(dir);
      }));
      listings += (await listTrees(server)) - before;
      if (names.length !== expected) {
        throw new Error(`readdir after write ${i} gave ${names.length} names, not ${expected}`);
      }
    }
    const perListing = listings / runs;
    console.log(`ListTree calls per readdir of ${entries} entries after a write [delay ${delayMs} ms]: ` +
                `${perListing.toFixed(2)} (a cold readdir: ${(cold * 1e3).toFixed(0)} ms)`);
    return [c.report({
      name: `readdir of ${entries} entries after a write`, kind: 'latency',
      ours: c.median(afterWrite) * 1e3, reference: c.median(warm) * 1e3, unit: 'ms (median)',
      delayMs,
      note: `reference: the same readdir warm with no write between; ` +
            `ListTree calls per readdir after a write: ${perListing.toFixed(2)}`,
    })];
  } finally {
    await server.stop();
  }
}

if (require.main === module) {
  const { argv, entries } = takeEntries(process.argv.slice(2));
  main(c.parseArgs(argv), entries).then(
    () => process.exit(0),
    (error) => {
      console.error(error);
      process.exit(1);
    });
}
module.exports = { main };
