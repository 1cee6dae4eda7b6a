'use strict';
// Latency of `writeText` of 4 KiB over an existing file, which the module sends to the service
// before it resolves, against the two calls such a write takes when made bare: ApplyOps with one
// modify-file operation of the same size, then SnapshotChange, through the generated gRPC stub in
// C++ (tulv-bench-bare, timed there) on a change of its own in the same repository.
// A second reference makes the same pairs while the change they go to is watched, as the module
// always watches the change it writes to: the service tells a repository's watchers of each
// operation and snapshot before it answers, which a pair on an unwatched change never pays.
// Both sides run in alternating rounds, so that the machine's load, which on a shared machine
// moves the bare pair's median by half between two runs a few seconds apart, weighs on both alike.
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

// Rounds of each side, taken in turn.
const ROUNDS = 5;

async function main({ quick, delayMs }) {
  const runs = quick ? 3 : delayMs > 0 ? 50 : 500;
  const rounds = quick ? 1 : ROUNDS;
  const perRound = Math.ceil(runs / rounds);
  const server = await c.startService({ [REPO]: { 'w/bare.txt': 'start\n',
                                                  ...Object.fromEntries(Object.values(FILES).map((f) => [f, 'start\n'])) } },
                                      delayMs);
  try {
    const tfs = c.openFs(server, REPO);
    // Every write's content is new, so every write makes new trees on the path: none of them can
    // have been listed before.
    const text = (i) => `${i}\n`.padEnd(SIZE, String.fromCharCode(97 + (i % 26)));
    const measured = Object.fromEntries(Object.keys(FILES).map((depth) => [depth, {
      file: `/${c.ORG}/${REPO}/${FILES[depth]}`, ours: [], failures: new Map(), calls: {}, written: 0,
    }]));
    // Only our writes are counted: the bare pairs go to the same service between them.
    const timedWrites = async (side, count) => {
      const before = await counters(server);
      for (let n = 0; n < count; n++) {
        const i = side.written++;
        try {
          side.ours.push(await c.timed(() => tfs.writeText(side.file, text(i))));
        } catch (e) {
          // A failed write is counted and shown with its message, not timed.
          side.failures.set(e.message, (side.failures.get(e.message) || 0) + 1);
        }
      }
      const after = await counters(server);
      for (const m of COUNTED) side.calls[m] = (side.calls[m] || 0) + after[m] - before[m];
    };
    for (const side of Object.values(measured)) {
      // The first write also forks the change the later ones go to.
      await tfs.writeText(side.file, text(-1));
      await tfs.writeText(side.file, text(-2));
    }
    const { change } = await server.command({ cmd: 'create_change', repo: REPO });
    const { change: watchedChange } = await server.command({ cmd: 'create_change', repo: REPO });
    const reference = [];
    const watchedReference = [];
    for (let round = 0; round < rounds; round++) {
      for (const side of Object.values(measured)) await timedWrites(side, perRound);
      reference.push(...(await c.bare(server, REPO, ['write', change, 'w/bare.txt', SIZE, perRound])).seconds);
      watchedReference.push(...(await c.bare(server, REPO,
        ['write-watched', watchedChange, 'w/bare.txt', SIZE, perRound])).seconds);
    }
    const results = [];
    for (const [depth, side] of Object.entries(measured)) {
      if (!side.ours.length) {
        throw new Error(`every write failed: ${[...side.failures.keys()].join('; ')}`);
      }
      if (!side.failures.size && (await tfs.readText(side.file)) !== text(side.written - 1)) {
        throw new Error('the last write is not read back');
      }
      const perWrite = COUNTED.filter((m) => side.calls[m] > 0)
        .map((m) => `${m} ${(side.calls[m] / side.written).toFixed(2)}`).join(', ');
      const failed = [...side.failures]
        .map(([m, n]) => `${n} of ${side.written} writes failed: ${m}`).join('; ');
      console.log(`service calls per writeText at depth ${depth} [delay ${delayMs} ms]: ${perWrite}`);
      results.push(c.report({
        name: `writeText 4 KiB depth ${depth}`, kind: 'latency', ours: c.median(side.ours) * 1e3,
        reference: c.median(reference) * 1e3, unit: 'ms (median)',
        // At depth 1: ours at least 0.5 of the bare pair's rate at 0 ms, 0.9 with a service delay
        // (where the calls' own time is most of a write's).
        goal: depth === '1' ? (delayMs > 0 ? 1.11 : 2) : undefined, delayMs,
        note: `reference: ApplyOps + SnapshotChange made bare from C++ (tulv-bench-bare); ` +
              `${rounds} alternating rounds; calls per writeText: ${perWrite}${failed ? `; ${failed}` : ''}`,
      }));
      if (depth === '1') {
        results.push(c.report({
          name: `writeText 4 KiB depth ${depth} against a watched pair`, kind: 'latency',
          ours: c.median(side.ours) * 1e3, reference: c.median(watchedReference) * 1e3,
          unit: 'ms (median)', delayMs,
          note: 'reference: the same bare pairs on a change watched by WatchChangeOps and ' +
                `WatchEvoLog streams, as ours is; ${rounds} alternating rounds`,
        }));
      }
    }
    return results;
  } finally {
    await server.stop();
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
