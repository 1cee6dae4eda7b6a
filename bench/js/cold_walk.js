'use strict';
// Cold recursive walk of a 5,000-file tree (10 folders of 10 folders of 50 files): `readdir` of
// every folder and `stat` of every entry, on a new instance whose caches hold nothing. Ours keeps
// every call of a folder in flight at once and descends into all subfolders together; the
// reference is the same walk on another new instance, awaiting each call before the next.
//   node bench/js/cold_walk.js [--quick] [--delay-ms N]
const c = require('./common.js');

const REPO = 'walk';

function tree(top, mid, leaves) {
  const files = {};
  for (let a = 0; a < top; a++) {
    for (let b = 0; b < mid; b++) {
      for (let f = 0; f < leaves; f++) files[`d${a}/s${b}/f${f}.txt`] = `${a}.${b}.${f}\n`;
    }
  }
  return files;
}

async function walkConcurrently(tfs, dir) {
  const names = await tfs.readdir(dir);
  const counts = await Promise.all(names.map(async (name) => {
    const child = `${dir}/${name}`;
    const stats = await tfs.stat(child);
    return stats.isDirectory ? walkConcurrently(tfs, child) : 1;
  }));
  return counts.reduce((a, b) => a + b, 0);
}

async function walkOneCallAtATime(tfs, dir) {
  let files = 0;
  for (const name of await tfs.readdir(dir)) {
    const child = `${dir}/${name}`;
    const stats = await tfs.stat(child);
    files += stats.isDirectory ? await walkOneCallAtATime(tfs, child) : 1;
  }
  return files;
}

async function main({ quick, delayMs }) {
  const [top, mid, leaves] = quick ? [2, 2, 5] : [10, 10, 50];
  const total = top * mid * leaves;
  // One call at a time, each paying the standing delay, takes minutes: one run then.
  const runs = quick || delayMs > 0 ? 1 : 3;
  const server = await c.startService({ [REPO]: tree(top, mid, leaves) }, delayMs);
  try {
    const R = `/${c.ORG}/${REPO}`;
    // A new instance with its repository ready, its tree not yet listed.
    const fresh = async () => {
      c.collect();
      const tfs = c.openFs(server, REPO);
      await tfs.stat(R);
      return tfs;
    };
    const ours = [];
    const reference = [];
    for (let i = 0; i < runs; i++) {
      for (const [walk, times] of [[walkOneCallAtATime, reference], [walkConcurrently, ours]]) {
        const tfs = await fresh();
        let files = 0;
        times.push(await c.timed(async () => { files = await walk(tfs, R); }));
        if (files !== total) throw new Error(`${walk.name} found ${files} files of ${total}`);
      }
    }
    return [c.report({
      name: `cold walk ${total} files`, kind: 'throughput', ours: total / c.median(ours),
      reference: total / c.median(reference), unit: 'files/s (median)', goal: 5, delayMs,
      note: 'reference: the same walk on the module awaiting one call at a time',
    })];
  } finally {
    await server.stop();
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
