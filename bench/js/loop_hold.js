'use strict';
// How long warm calls hold the JavaScript thread, against fs.promises' same calls. Two figures
// per case and side, each as p50/p99/p99.9 and the longest:
// - the loop hold: every gap between two pings of a ping loop (a chain of setImmediate callbacks)
//   running beside the calls, which is how long anything else waited for the loop to turn (for
//   calls run on the pool it includes the settlement's conversion); its ratio line divides ours
//   by the reference's p99.9, so below 1 is better, and the goal is that no call holds the thread
//   longer than fs.promises' same call;
// - the call's own hold: each call's time on the thread before it returns its promise; the goal
//   for warm calls below 64 KiB or 4096 entries is a p99.9 of at most 50 us.
// Each call kind runs as an awaited loop (the case that once never let the loop turn at all) and
// with 32 calls in flight, small calls and large ones alike (readText and readBytes of 64 MiB run
// on the pool; their conversion still runs on the JavaScript thread; a listing of 256 entries,
// twice the largest answered on the JavaScript thread, and one of 4096 are read on the pool). The two sides have
// different counts of gaps (an awaited chain of ours turns the loop once a call, fs.promises' chain
// several times a call while the pool works), so compare the percentiles with the counts beside them. Last, a 50 ms timer is
// set beside an awaited loop of warm stats, which stops when it fires: the goal is that it fires
// within 60 ms, as it does beside fs.promises' stats. For small calls it also prints the bytes
// each call takes from the engine's young generation, ours beside fs.promises', which set how
// often the engine collects per call. Beside each small call's own hold it prints the machine's
// floor: the same loop of calls that each keep the thread busy for ours' median hold and return
// `Promise.resolve`, interleaved with ours: a call of that length is preempted or interrupted as
// often as ours, and allocates next to nothing, so its tail is the machine's.
// The percentiles of gaps depend on their count: a chain of ours that turns the loop less often
// than fs.promises' chain has a p99.9 that is one of its few longest gaps, which one young
// collection of the engine fills. A line beside them compares what
// does not depend on that count, per side: the share of the wall time spent in gaps over 1 ms,
// the gaps over 500 us per 10,000 calls, and how many of those gaps had a collection of the
// engine inside (seen by a `gc` performance observer) and how many collections ran a call.
// TULV_LOOP_HOLD_CASES=stat,readText runs only the cases whose names start with one of those.
//   node bench/js/loop_hold.js [--quick] [--delay-ms N]
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PerformanceObserver, performance } = require('node:perf_hooks');
const v8 = require('node:v8');
const c = require('./common.js');

const REPO = 'hold';

// Every gap between two pings, in us, while `work()` runs: what kept the loop from turning. With
// `ends`, each gap's end goes there too, in the clock of `performance.now()` (ms).
async function loopGaps(work, ends = null) {
  let running = true;
  let last = process.hrtime.bigint();
  const gaps = [];
  const ping = () => {
    const t = process.hrtime.bigint();
    gaps.push(Number(t - last) / 1e3);
    // A double each, unboxed in the array: keeping the BigInt would give the engine a live
    // object a ping to copy at each young collection, on both sides' runs.
    if (ends) ends.push(Number(t) / 1e6);
    last = t;
    if (running) setImmediate(ping);
  };
  setImmediate(ping);
  await work();
  running = false;
  // The gap the work's end left open counts too.
  await new Promise((resolve) => setImmediate(resolve));
  const end = process.hrtime.bigint();
  gaps.push(Number(end - last) / 1e3);
  if (ends) {
    ends.push(Number(end) / 1e6);
    const offset = Number(process.hrtime.bigint()) / 1e6 - performance.now();
    for (let i = 0; i < ends.length; i++) ends[i] -= offset;
  }
  return gaps;
}

// The long gaps of one side's runs, by what does not depend on how many gaps there were:
// `gaps` in us, `ends` their ends (ms, performance clock), `collections` the engine's
// collections seen meanwhile ({ start, duration } in ms) and `calls` the calls made.
function longGaps(gaps, ends, allCollections, calls) {
  // The collection that `c.collect()` ran just before a run is reported during it: only those
  // that began within a run count.
  const runs = [];
  for (let i = 0; i < gaps.length; i++) {
    const start = ends[i] - gaps[i] / 1e3;
    if (runs.length > 0 && start <= runs[runs.length - 1].end + 1) runs[runs.length - 1].end = ends[i];
    else runs.push({ start, end: ends[i] });
  }
  const collections = allCollections.filter((e) => runs.some((r) => e.start >= r.start && e.start < r.end));
  let wall = 0;
  let overMs = 0;
  let over500 = 0;
  let withCollection = 0;
  for (let i = 0; i < gaps.length; i++) {
    wall += gaps[i];
    if (gaps[i] > 1000) overMs += gaps[i];
    if (gaps[i] <= 500) continue;
    over500++;
    const end = ends[i];
    const start = end - gaps[i] / 1e3;
    if (collections.some((e) => e.start < end && e.start + e.duration > start)) withCollection++;
  }
  const collected = collections.reduce((sum, e) => sum + e.duration, 0) * 1e3;
  return { wallShare: wall > 0 ? overMs / wall : 0, per10k: (over500 * 1e4) / calls, over500,
           withCollection, collections: collections.length, collectedPer10k: (collected * 1e4) / calls };
}

function longGapsText(g) {
  return `${(g.wallShare * 100).toFixed(2)}% of wall time in gaps over 1 ms, ` +
         `${g.per10k.toFixed(1)} gaps over 500 us per 10,000 calls (${g.withCollection} of ${g.over500} ` +
         `with a collection inside; ${g.collections} collections, ${g.collectedPer10k.toFixed(0)} us of them ` +
         `per 10,000 calls)`;
}

// `count` calls of `op`, awaited one after the other, or `inFlight` at a time; each call's own
// time on the JavaScript thread before it returns its promise, in us, goes into `holds`.
async function calls(op, count, inFlight, holds) {
  let next = 0;
  const worker = async () => {
    while (next++ < count) {
      const start = process.hrtime.bigint();
      const pending = op();
      holds.push(Number(process.hrtime.bigint() - start) / 1e3);
      await pending;
    }
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
}

// When a 50 ms timer fires, in ms, while a loop awaits `op` without pause: the loop stops when
// it fires (or after `cap` calls, so that a timer that never fires ends the run too).
async function timerWhileAwaiting(op, cap) {
  let fired = false;
  const start = c.now();
  let firedAt = 0;
  setTimeout(() => {
    fired = true;
    firedAt = c.now();
  }, 50);
  for (let n = 0; !fired && n < cap; n++) await op();
  while (!fired) await new Promise((resolve) => setImmediate(resolve));
  return (firedAt - start) * 1e3;
}

// The value below which the fraction `q` of `sorted` lies.
function percentile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
}

// p50, p99, p99.9 and the longest of `values`, in us.
function spread(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { p50: percentile(sorted, 0.5), p99: percentile(sorted, 0.99), p999: percentile(sorted, 0.999),
           max: sorted[sorted.length - 1], n: sorted.length };
}

function spreadText(s) {
  const f = (v) => (v >= 100 ? v.toFixed(0) : v.toFixed(1));
  return `${f(s.p50)}/${f(s.p99)}/${f(s.p999)} us (longest ${f(s.max)}, n ${s.n})`;
}

// The bytes the engine's young generation takes per call of `op`, `inFlight` at a time: what
// drives its collections. Counted over batches that no collection interrupted; the median of up
// to ten of them.
async function youngBytesPerCall(op, inFlight, count) {
  const used = () => v8.getHeapSpaceStatistics().find((s) => s.space_name === 'new_space').space_used_size;
  const batches = [];
  for (let b = 0; b < 40 && batches.length < 10; b++) {
    const before = used();
    await calls(op, count, inFlight, []);
    const after = used();
    if (after > before) batches.push((after - before) / count);
  }
  return batches.length > 0 ? c.median(batches) : NaN;
}

async function main({ quick, delayMs }) {
  const bigSize = quick ? 1 << 20 : 64 << 20;
  const entries = quick ? 64 : 4096;
  // A listing of twice the most entries answered on the JavaScript thread (kQuickMaxEntries);
  // with --quick, one answered there.
  const answered = quick ? 32 : 256;
  const rounds = quick ? 1 : 5;
  const name = (i) => `f${String(i).padStart(5, '0')}.txt`;
  const files = {
    'one.txt': 'x'.repeat(1024),
    'mid.bin': crypto.randomBytes(64 << 10 >> 1).toString('hex'),
    'big.txt': 'y'.repeat(bigSize),
  };
  for (let i = 0; i < entries; i++) files[`dir/${name(i)}`] = `${i}\n`;
  for (let i = 0; i < answered; i++) files[`answered/${name(i)}`] = `${i}\n`;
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
    const small = quick ? 200 : 20000;
    const cases = [
      { name: 'stat', count: small, small: true,
        ours: () => tfs.stat(`${R}/one.txt`), reference: () => p.stat(path.join(local, 'one.txt')) },
      { name: 'readText 1 KiB', count: small, small: true,
        ours: () => tfs.readText(`${R}/one.txt`),
        reference: () => p.readFile(path.join(local, 'one.txt'), 'utf8') },
      { name: 'readBytes 64 KiB', count: small / 4, small: true,
        ours: () => tfs.readBytes(`${R}/mid.bin`), reference: () => p.readFile(path.join(local, 'mid.bin')) },
      { name: `readdir ${answered}`, count: small / 4, small: true,
        ours: () => tfs.readdir(`${R}/answered`), reference: () => p.readdir(path.join(local, 'answered')) },
      { name: `readdir ${entries}`, count: small / 20,
        ours: () => tfs.readdir(`${R}/dir`), reference: () => p.readdir(path.join(local, 'dir')) },
      { name: `readText ${bigSize >> 20} MiB`, count: quick ? 2 : 6, big: true,
        ours: () => tfs.readText(`${R}/big.txt`),
        reference: () => p.readFile(path.join(local, 'big.txt'), 'utf8') },
      { name: `readBytes ${bigSize >> 20} MiB`, count: quick ? 2 : 6, big: true,
        ours: () => tfs.readBytes(`${R}/big.txt`), reference: () => p.readFile(path.join(local, 'big.txt')) },
    ];
    const only = (process.env.TULV_LOOP_HOLD_CASES || '').split(',').filter((n) => n !== '');
    if (only.length > 0) {
      for (let i = cases.length - 1; i >= 0; i--) {
        if (!only.some((n) => cases[i].name.startsWith(n))) cases.splice(i, 1);
      }
    }
    const floorValue = {};
    let floorSpin = 0n;  // ns, ours' median hold of the case being measured
    const floor = () => {
      const until = process.hrtime.bigint() + floorSpin;
      while (process.hrtime.bigint() < until);
      return Promise.resolve(floorValue);
    };
    // Warm: each read twice (the first listing starts its prefetch).
    for (const k of cases) {
      await k.ours();
      await k.ours();
    }
    await new Promise((resolve) => setTimeout(resolve, quick ? 50 : 500));

    const results = [];
    for (const k of cases) {
      for (const inFlight of k.big ? [1] : [1, 32]) {
        const gaps = { ours: [], reference: [] };
        const ends = { ours: [], reference: [] };
        const collections = { ours: [], reference: [] };
        const holds = { ours: [], reference: [], floor: [] };
        for (let r = 0; r < rounds; r++) {
          for (const side of ['reference', 'ours']) {
            c.collect();
            // Its callback takes the entries delivered during the run, `takeRecords` those not yet.
            const seen = new PerformanceObserver((list) => {
              for (const e of list.getEntries()) collections[side].push({ start: e.startTime, duration: e.duration });
            });
            seen.observe({ entryTypes: ['gc'] });
            const sideEnds = [];
            for (const g of await loopGaps(() => calls(k[side], k.count, inFlight, holds[side]), sideEnds)) {
              gaps[side].push(g);
            }
            for (const e of sideEnds) ends[side].push(e);
            for (const e of seen.takeRecords()) collections[side].push({ start: e.startTime, duration: e.duration });
            seen.disconnect();
          }
          if (k.small) {
            floorSpin = BigInt(Math.round(spread(holds.ours).p50 * 1e3));
            c.collect();
            await calls(floor, k.count, inFlight, holds.floor);
          }
        }
        const flight = inFlight === 1 ? 'awaited one at a time' : `${inFlight} in flight`;
        const gap = { ours: spread(gaps.ours), reference: spread(gaps.reference) };
        results.push(c.report({
          name: `loop hold (p99.9 gap between pings), ${k.name}, ${flight}, against fs.promises`,
          kind: 'latency', ours: gap.ours.p999, reference: gap.reference.p999, unit: 'us', goal: 1.0,
          delayMs, note: `p50/p99/p99.9 ours ${spreadText(gap.ours)}, ` +
                         `fs.promises ${spreadText(gap.reference)}`,
        }));
        const calledPerSide = k.count * rounds;
        console.log(`long gaps between pings, ${k.name}, ${flight} [delay ${delayMs} ms]: ours ` +
                    `${longGapsText(longGaps(gaps.ours, ends.ours, collections.ours, calledPerSide))}; ` +
                    `fs.promises ${longGapsText(longGaps(gaps.reference, ends.reference, collections.reference,
                                                         calledPerSide))}`);
        if (k.small) {
          const bytes = {};
          for (const side of ['reference', 'ours']) bytes[side] = await youngBytesPerCall(k[side], inFlight, 200);
          console.log(`young-generation bytes per call, ${k.name}, ${flight} [delay ${delayMs} ms]: ` +
                      `ratio ours/reference = ${(bytes.ours / bytes.reference).toFixed(2)} (lower drives fewer ` +
                      `collections a call); ours ${bytes.ours.toFixed(0)}, fs.promises ${bytes.reference.toFixed(0)}`);
        }
        // A call's own time on the thread: small calls have a goal of their own.
        const hold = { ours: spread(holds.ours), reference: spread(holds.reference) };
        const met = hold.ours.p999 <= 50;
        console.log(`call's own hold of the JavaScript thread, ${k.name}, ${flight} [delay ${delayMs} ms]: ` +
                    `ratio ours/reference = ${(hold.ours.p999 / hold.reference.p999).toFixed(2)} (p99.9` +
                    `${k.small ? `; goal ours <= 50 us: ${met ? 'met' : 'MISSED'}` : ''}); ` +
                    `p50/p99/p99.9 ours ${spreadText(hold.ours)}, fs.promises ${spreadText(hold.reference)}` +
                    (k.small ? `; the machine's floor (a busy wait of ours' median) ${spreadText(spread(holds.floor))}` : ''));
      }
    }
    // A timer beside an awaited loop of warm stats: the loop must let it fire on time.
    const fired = { ours: [], reference: [] };
    for (let r = 0; r < (quick ? 1 : 5); r++) {
      for (const side of ['reference', 'ours']) {
        fired[side].push(await timerWhileAwaiting(cases[0][side], 2000000));
      }
    }
    const late = { ours: c.median(fired.ours), reference: c.median(fired.reference) };
    console.log(`a 50 ms timer while a loop awaits warm stat [delay ${delayMs} ms]: ratio ` +
                `ours/reference = ${(late.ours / late.reference).toFixed(2)} (goal ours <= 60 ms: ` +
                `${late.ours <= 60 ? 'met' : 'MISSED'}); fired after ours ${late.ours.toFixed(1)} ms, ` +
                `fs.promises ${late.reference.toFixed(1)} ms (median of ${fired.ours.length})`);
    return results;
  } finally {
    await server.stop();
    fs.rmSync(local, { recursive: true, force: true });
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
