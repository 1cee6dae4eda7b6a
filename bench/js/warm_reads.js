'use strict';
// Warm reads: throughput of `stat` of a file, `exists` of a file, `readText` of a 1 KiB file,
// `readBytes` of a 64 KiB file, `readdir` of a 100-entry and of a 10,000-entry directory, each read beforehand so that only
// the module's own work is measured, one call at a time and with 32 in flight. Each is compared
// with two references measured in the same run with the same calls in flight:
// - `fs.promises` (`stat`, `access`, `readFile`, `readdir`) of the same files on a tmpfs folder
//   (/dev/shm);
// - the module's floor, its cheapest asynchronous call (`exists('/')`, answered on the JavaScript
//   thread: a promise made settled), which says how much above the bare call frame the call costs.
// It also prints the test service's calls per warm call, counted by the service itself, and how
// long the warm calls keep the JavaScript thread while the same instance writes another file
// without pause: the 99.9th percentile and the longest of the synchronous part of each call.
// Last, `readdirWithFileTypes` of a 4096-entry directory against fs.promises' `readdir` with
// `withFileTypes`: the time each call keeps the JavaScript thread busy in all (its start, the
// work answered there, the making of the entries and the promise's settlement), taken from the
// loop's own count of its busy time, calls awaited one at a time.
//   node bench/js/warm_reads.js [--quick] [--delay-ms N]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const c = require('./common.js');

const REPO = 'warm';
// Every method of the service; the calls per warm call are their counters' sum.
const METHODS = [
  'GetChange', 'GetCommit', 'GetXattrs', 'SetXattrs', 'ClearXattrs', 'ResolveRef', 'ListRefs',
  'CreateChange', 'SnapshotChange', 'CreateBookmark', 'MoveBookmark', 'ApplyOps', 'ListChanges',
  'ListTree', 'GetBlob', 'WatchEvoLog', 'WatchChangeOps',
];

async function serviceCalls(server) {
  const answers = await Promise.all(METHODS.map((method) => server.command({ cmd: 'counters', method })));
  return answers.reduce((sum, a) => sum + a.calls, 0);
}

// Operations per second of `op`, run for about `seconds` with `concurrency` calls in flight.
async function rate(op, seconds, concurrency) {
  let done = 0;
  const start = c.now();
  const deadline = start + seconds;
  const worker = async () => {
    while (c.now() < deadline) {
      await op();
      ++done;
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  return done / (c.now() - start);
}

// The time each warm call spends on the JavaScript thread before it returns its promise, while
// the instance rewrites a file of its own without pause: a call that waited there for a lock the
// writer holds would show as a long one.
async function stallUnderWriter(tfs, cases, quick) {
  const R = `/${c.ORG}/${REPO}`;
  let writing = true;
  const writer = (async () => {
    for (let i = 0; writing; i++) await tfs.writeText(`${R}/written.txt`, `write ${i}\n`);
  })();
  const calls = quick ? 2000 : 200000;
  const times = [];
  const inFlight = new Set();
  try {
    for (let i = 0; i < calls; i++) {
      const k = cases[i % cases.length];
      if ((k.entries !== undefined && k.entries > 1000) || k.bytes) continue;
      const start = process.hrtime.bigint();
      const pending = k.ours();
      times.push(Number(process.hrtime.bigint() - start) / 1e3);
      inFlight.add(pending);
      pending.finally(() => inFlight.delete(pending));
      if (inFlight.size >= 32) await Promise.race(inFlight);
    }
    await Promise.all(inFlight);
  } finally {
    writing = false;
    await writer;
  }
  times.sort((a, b) => a - b);
  const p999 = times[Math.min(times.length - 1, Math.floor(times.length * 0.999))];
  const longest = times[times.length - 1];
  console.log(`warm calls on the JavaScript thread under a concurrent writer: p99.9 = ` +
              `${p999.toFixed(1)} us (goal <= 50: ${p999 <= 50 ? 'met' : 'MISSED'}), longest ` +
              `${longest.toFixed(1)} us, median ${times[times.length >> 1].toFixed(1)} us over ` +
              `${times.length} calls`);
}

// The JavaScript thread's busy time per call of `op`, in us: `count` calls awaited one after the
// other, the loop's busy time over them divided by the count.
async function busyPerCall(op, count) {
  const before = performance.eventLoopUtilization();
  for (let i = 0; i < count; i++) await op();
  // The last settlement's turn ends before the loop's count is read.
  await new Promise((resolve) => setImmediate(resolve));
  const spent = performance.eventLoopUtilization(before);
  return (spent.active * 1e3) / count;
}

async function withFileTypes(tfs, files, local, quick, rounds, delayMs) {
  const entries = quick ? 64 : 4096;
  const R = `/${c.ORG}/${REPO}/typed`;
  const count = quick ? 20 : 400;
  const ours = () => tfs.readdirWithFileTypes(R);
  const reference = () => fs.promises.readdir(path.join(local, 'typed'), { withFileTypes: true });
  for (let i = 0; i < 2; i++) {
    if ((await ours()).length !== entries) throw new Error('listing is short');
  }
  const times = { reference: [], ours: [] };
  for (const op of [reference, ours]) await busyPerCall(op, count / 4);
  for (let r = 0; r < rounds; r++) {
    for (const [side, op] of [['reference', reference], ['ours', ours]]) {
      c.collect();
      times[side].push(await busyPerCall(op, count));
    }
  }
  return c.report({
    name: `warm readdirWithFileTypes ${entries}, time on the JavaScript thread, against fs.promises`,
    kind: 'latency', ours: c.median(times.ours), reference: c.median(times.reference),
    unit: 'us a call', goal: 1.0, delayMs, note: `reference on ${path.dirname(local)}`,
  });
}

async function main({ quick, delayMs }) {
  const small = quick ? 10 : 100;
  const large = quick ? 20 : 10000;
  // Rounds of each side, taken in turn, and their median: the machine is shared.
  const rounds = quick ? 1 : 5;
  const seconds = quick ? 0.05 : 0.3;
  const files = { 'one.txt': 'x'.repeat(1024), 'mid.bin': 'm'.repeat(64 * 1024) };
  const name = (i) => `f${String(i).padStart(5, '0')}.txt`;
  for (let i = 0; i < small; i++) files[`dir/${name(i)}`] = `${i}\n`;
  for (let i = 0; i < large; i++) files[`big/${name(i)}`] = `${i}\n`;
  // Files, directories and links mixed, as a listing with types usually holds them.
  const typed = quick ? 64 : 4096;
  for (let i = 0; i < typed; i++) {
    if (i % 8 === 1) files[`typed/d${String(i).padStart(5, '0')}/x.txt`] = 'x\n';
    else files[`typed/${name(i)}`] = `${i}\n`;
  }

  const shmBase = fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();
  const local = fs.mkdtempSync(path.join(shmBase, 'tulvfs-bench-'));
  for (const [file, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(local, file)), { recursive: true });
    fs.writeFileSync(path.join(local, file), content);
  }
  const server = await c.startService({ [REPO]: files }, delayMs);
  try {
    const tfs = c.openFs(server, REPO);
    const R = `/${c.ORG}/${REPO}`;
    const p = fs.promises;
    const cases = [
      { name: 'stat', goal: 4,
        ours: () => tfs.stat(`${R}/dir/${name(0)}`),
        reference: () => p.stat(path.join(local, 'dir', name(0))) },
      { name: 'exists', goal: 4,
        ours: () => tfs.exists(`${R}/dir/${name(1)}`),
        reference: () => p.access(path.join(local, 'dir', name(1))).then(() => true, () => false) },
      { name: 'readText 1 KiB', goal: 15,
        ours: () => tfs.readText(`${R}/one.txt`),
        reference: () => p.readFile(path.join(local, 'one.txt'), 'utf8') },
      // A Buffer of the largest size answered at once; no goal of its own.
      { name: 'readBytes 64 KiB', bytes: true,
        ours: () => tfs.readBytes(`${R}/mid.bin`),
        reference: () => p.readFile(path.join(local, 'mid.bin')) },
      { name: `readdir ${small}`, goal: 5, entries: small,
        ours: () => tfs.readdir(`${R}/dir`),
        reference: () => p.readdir(path.join(local, 'dir')) },
      { name: `readdir ${large}`, goal: 1.0, entries: large,
        ours: () => tfs.readdir(`${R}/big`),
        reference: () => p.readdir(path.join(local, 'big')) },
    ];
    const floor = () => tfs.exists('/');
    // Warm: every path is read once (twice: the first read of a listing starts its prefetch).
    for (const k of cases) {
      for (let i = 0; i < 2; i++) {
        const got = await k.ours();
        if (k.entries !== undefined && got.length !== k.entries) throw new Error('listing is short');
      }
    }
    await floor();
    // The first listings start prefetches in the background; their calls are not the warm calls'.
    for (let last = await serviceCalls(server), quiet = 0; quiet < 3;) {
      await new Promise((resolve) => setTimeout(resolve, 200));
      const now = await serviceCalls(server);
      quiet = now === last ? quiet + 1 : 0;
      last = now;
    }

    const results = [];
    for (const k of cases) {
      for (const concurrency of [1, 32]) {
        const sides = { reference: k.reference, floor, ours: k.ours };
        const rates = { reference: [], floor: [], ours: [] };
        // A short run of each first, so that no side pays for the engine's warm-up.
        for (const op of Object.values(sides)) await rate(op, seconds / 3, concurrency);
        let calls = 0;
        let oursCalls = 0;
        for (let r = 0; r < rounds; r++) {
          for (const [side, op] of Object.entries(sides)) {
            const before = side === 'ours' ? await serviceCalls(server) : 0;
            let count = 0;
            const counted = () => {
              ++count;
              return op();
            };
            rates[side].push(await rate(counted, seconds, concurrency));
            if (side === 'ours') {
              calls += (await serviceCalls(server)) - before;
              oursCalls += count;
            }
          }
        }
        const ours = c.median(rates.ours);
        const flight = concurrency === 1 ? 'one at a time' : `${concurrency} in flight`;
        results.push(c.report({
          name: `warm ${k.name}, ${flight}, against fs.promises`, kind: 'throughput', ours,
          reference: c.median(rates.reference), unit: 'ops/s', goal: k.goal, delayMs,
          note: `reference on ${shmBase}`,
        }));
        results.push(c.report({
          name: `warm ${k.name}, ${flight}, against the floor`, kind: 'throughput', ours,
          reference: c.median(rates.floor), unit: 'ops/s', delayMs,
          note: 'reference exists(\'/\')',
        }));
        const perCall = calls / oursCalls;
        console.log(`warm ${k.name}, ${flight} [delay ${delayMs} ms]: service calls per warm call ` +
                    `= ${perCall.toFixed(4)} (goal 0: ${calls === 0 ? 'met' : 'MISSED'}); ` +
                    `${calls} calls in ${oursCalls} warm calls`);
      }
    }
    await stallUnderWriter(tfs, cases, quick);
    results.push(await withFileTypes(tfs, files, local, quick, rounds, delayMs));
    return results;
  } finally {
    await server.stop();
    fs.rmSync(local, { recursive: true, force: true });
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
