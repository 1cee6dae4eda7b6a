'use strict';
// Cold walk of a 5,000-file tree (10 folders of 10 folders of 50 files): `readdir` of every
// folder and `stat` of every entry, 64 calls in flight, on a new instance whose repository is
// ready (its state loaded, its tree not yet listed) and whose caches hold nothing. The reference
// is a bare client's walk of the same tree: ListTree of every tree, 64 in flight.
// Also a new instance's first listing of the repository (construction to the root's `readdir`)
// against what a bare client needs for it: the REST record, ResolveRef, GetCommit and ListTree.
//   node bench/js/cold_walk.js [--quick] [--delay-ms N]
const c = require('./common.js');
const { walk } = require('./tree_walk.js');

const REPO = 'walk';
const IN_FLIGHT = 64;

function tree(top, mid, leaves) {
  const files = {};
  for (let a = 0; a < top; a++) {
    for (let b = 0; b < mid; b++) {
      for (let f = 0; f < leaves; f++) files[`d${a}/s${b}/f${f}.txt`] = `${a}.${b}.${f}\n`;
    }
  }
  return files;
}

// The bare client's first call of all: the repository's record over REST.
async function restRecord(server) {
  const answer = await fetch(`${server.rest}/${c.ORG}/${REPO}`,
                             { headers: { authorization: `Bearer ${c.API_KEY}` } });
  if (!answer.ok) throw new Error(`REST get: ${answer.status}`);
  return answer.json();
}

async function main({ quick, delayMs }) {
  const [top, mid, leaves] = quick ? [2, 2, 5] : [10, 10, 50];
  const total = top * mid * leaves;
  const runs = quick ? 1 : 3;
  const server = await c.startService({ [REPO]: tree(top, mid, leaves) }, delayMs);
  try {
    const R = `/${c.ORG}/${REPO}`;
    const walks = [];
    const firsts = [];
    for (let i = 0; i < runs; i++) {
      c.collect();
      let tfs = null;
      firsts.push(await c.timed(async () => {
        tfs = c.openFs(server, REPO);
        await tfs.readdir(R);
      }));
      c.collect();
      tfs = c.openFs(server, REPO);
      await tfs.stat(R);
      let files = 0;
      walks.push(await c.timed(async () => { files = await walk(tfs, R, IN_FLIGHT); }));
      if (files !== total) throw new Error(`the walk found ${files} files of ${total}`);
    }
    const bare = await c.bare(server, REPO, ['walk', 'main', IN_FLIGHT, runs]);
    if (bare.files !== total) throw new Error(`the bare walk found ${bare.files} files of ${total}`);
    const rest = [];
    for (let i = 0; i < runs; i++) rest.push(await c.timed(() => restRecord(server)));
    return [
      c.report({
        name: `cold walk ${total} files`, kind: 'throughput', ours: total / c.median(walks),
        reference: total / c.median(bare.walk), unit: 'files/s (median)',
        goal: delayMs > 0 ? 0.8 : 0.6, delayMs,
        note: `reference: a bare client's ListTree walk, ${IN_FLIGHT} in flight`,
      }),
      c.report({
        name: 'first listing of a repository', kind: 'latency', ours: c.median(firsts) * 1000,
        reference: (c.median(rest) + c.median(bare.first)) * 1000, unit: 'ms (median)', delayMs,
        note: 'reference: REST get, ResolveRef, GetCommit, ListTree one after the other',
      }),
    ];
  } finally {
    await server.stop();
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
