'use strict';
// Latency of `writeText` of 4 KiB over an existing file, which the module sends to the service
// before it resolves, against the two calls such a write takes when made bare: ApplyOps with one
// modify-file operation of the same size, then SnapshotChange, through the generated gRPC stub in
// C++ (tulv-bench-bare, timed there) on a change of its own in the same repository.
//   node bench/js/write_text.js [--quick] [--delay-ms N]
const c = require('./common.js');

const REPO = 'write';
const SIZE = 4096;
const COUNTED = ['CreateChange', 'ApplyOps', 'SnapshotChange', 'GetChange', 'GetCommit',
                 'ListTree', 'GetBlob', 'ResolveRef'];

async function counters(server) {
  const out = {};
  for (const method of COUNTED) out[method] = (await server.command({ cmd: 'counters', method })).calls;
  return out;
}

// Files one and four directories deep: a write whose trees are worked out here lists none of the
// directories on its path.
const FILES = { 1: 'w/ours.txt', 4: 'a/b/c/d/ours.txt' };

async function main({ quick, delayMs }) {
  const runs = quick ? 3 : delayMs > 0 ? 50 : 500;
  const server = await c.startService({ [REPO]: { 'w/bare.txt': 'start\n',
                                                  ...Object.fromEntries(Object.values(FILES).map((f) => [f, 'start\n'])) } },
                                      delayMs);
  try {
    const tfs = c.openFs(server, REPO);
    // Every write's content is new, so every write makes new trees on the path: none of them can
    // have been listed before.
    const text = (i) => `${i}\n`.padEnd(SIZE, String.fromCharCode(97 + (i % 26)));
    const timedWrites = async (file) => {
      // The first write also forks the change the later ones go to.
      await tfs.writeText(file, text(-1));
      await tfs.writeText(file, text(-2));
      const before = await counters(server);
      const ours = [];
      const failures = new Map();
      for (let i = 0; i < runs; i++) {
        try {
          ours.push(await c.timed(() => tfs.writeText(file, text(i))));
        } catch (e) {
          // A failed write is counted and shown with its message, not timed.
          failures.set(e.message, (failures.get(e.message) || 0) + 1);
        }
      }
      if (!ours.length) throw new Error(`every write failed: ${[...failures.keys()].join('; ')}`);
      const after = await counters(server);
      if (!failures.size && (await tfs.readText(file)) !== text(runs - 1)) {
        throw new Error('the last write is not read back');
      }
      const perWrite = COUNTED.filter((m) => after[m] > before[m])
        .map((m) => `${m} ${((after[m] - before[m]) / runs).toFixed(2)}`).join(', ');
      const failed = [...failures].map(([m, n]) => `${n} of ${runs} writes failed: ${m}`).join('; ');
      return { ours, perWrite, failed };
    };
    const measured = {};
    for (const depth of Object.keys(FILES)) {
      measured[depth] = await timedWrites(`/${c.ORG}/${REPO}/${FILES[depth]}`);
      console.log(`service calls per writeText at depth ${depth} [delay ${delayMs} ms]: ` +
                  measured[depth].perWrite);
    }

    const { change } = await server.command({ cmd: 'create_change', repo: REPO });
    const reference = (await c.bare(server, REPO, ['write', change, 'w/bare.txt', SIZE, runs])).seconds;
    return Object.entries(measured).map(([depth, { ours, perWrite, failed }]) => c.report({
      name: `writeText 4 KiB depth ${depth}`, kind: 'latency', ours: c.median(ours) * 1e3,
      reference: c.median(reference) * 1e3, unit: 'ms (median)',
      // At depth 1: ours at least 0.5 of the bare pair's rate at 0 ms, 0.9 with a service delay
      // (where the calls' own time is most of a write's).
      goal: depth === '1' ? (delayMs > 0 ? 1.11 : 2) : undefined, delayMs,
      note: `reference: ApplyOps + SnapshotChange made bare from C++ (tulv-bench-bare); ` +
            `calls per writeText: ${perWrite}${failed ? `; ${failed}` : ''}`,
    }));
  } finally {
    await server.stop();
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
