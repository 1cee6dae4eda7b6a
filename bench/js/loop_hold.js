'use strict';
// How long warm calls hold the JavaScript thread, against fs.promises' same calls: a ping loop
// (a chain of setImmediate callbacks) runs beside each side's calls, and the longest gap between
// two pings is what the calls kept the loop from turning. Each call kind runs as an awaited loop
// (the case that once never let the loop turn at all) and with 32 calls in flight, small calls
// and large ones alike (readText and readBytes of 64 MiB run on the pool; their conversion still
// runs on the JavaScript thread). The ratio is ours over the reference's longest gap, so below 1
// is better; the goal is that no call holds the thread longer than fs.promises' same call. The
// time each small warm call itself spends on the thread before it returns is printed too: p99.9
// at most 50 us is the goal for calls below 64 KiB or 4096 entries.
//   node bench/js/loop_hold.js [--quick] [--delay-ms N]
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const c = require('./common.js');

const REPO = 'hold';

// The longest gap between pings, in ms, while `work()` runs; and the pings seen.
async function longestGap(work) {
  let running = true;
  let last = c.now();
  let longest = 0;
  let pings = 0;
  const ping = () => {
    const t = c.now();
    longest = Math.max(longest, t - last);
    last = t;
    ++pings;
    if (running) setImmediate(ping);
  };
  setImmediate(ping);
  await work();
  running = false;
  // The gap the work's end left open counts too.
  await new Promise((resolve) => setImmediate(resolve));
  longest = Math.max(longest, c.now() - last);
  return { ms: longest * 1e3, pings };
}

// `count` calls of `op`, awaited one after the other, or `inFlight` at a time.
async function calls(op, count, inFlight) {
  let next = 0;
  const worker = async () => {
    while (next++ < count) await op();
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
}

// The time each call spends on the JavaScript thread before it returns its promise, in us.
async function syncTimes(op, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    const pending = op();
    times.push(Number(process.hrtime.bigint() - start) / 1e3);
    await pending;
  }
  return times.sort((a, b) => a - b);
}

async function main({ quick, delayMs }) {
  const bigSize = quick ? 1 << 20 : 64 << 20;
  const entries = quick ? 64 : 4096;
  const rounds = quick ? 1 : 5;
  const name = (i) => `f${String(i).padStart(5, '0')}.txt`;
  const files = {
    'one.txt': 'x'.repeat(1024),
    'mid.bin': crypto.randomBytes(64 << 10 >> 1).toString('hex'),
    'big.txt': 'y'.repeat(bigSize),
  };
  for (let i = 0; i < entries; i++) files[`dir/${name(i)}`] = `${i}\n`;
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
      { name: 'readBytes 64 KiB', count: small / 4,
        ours: () => tfs.readBytes(`${R}/mid.bin`), reference: () => p.readFile(path.join(local, 'mid.bin')) },
      { name: `readdir ${entries}`, count: small / 20,
        ours: () => tfs.readdir(`${R}/dir`), reference: () => p.readdir(path.join(local, 'dir')) },
      { name: `readText ${bigSize >> 20} MiB`, count: quick ? 2 : 6, big: true,
        ours: () => tfs.readText(`${R}/big.txt`),
        reference: () => p.readFile(path.join(local, 'big.txt'), 'utf8') },
      { name: `readBytes ${bigSize >> 20} MiB`, count: quick ? 2 : 6, big: true,
        ours: () => tfs.readBytes(`${R}/big.txt`), reference: () => p.readFile(path.join(local, 'big.txt')) },
    ];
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
        for (let r = 0; r < rounds; r++) {
          for (const side of ['reference', 'ours']) {
            c.collect();
            gaps[side].push((await longestGap(() => calls(k[side], k.count, inFlight))).ms);
          }
        }
        const flight = inFlight === 1 ? 'awaited one at a time' : `${inFlight} in flight`;
        results.push(c.report({
          name: `longest loop gap, ${k.name}, ${flight}, against fs.promises`, kind: 'latency',
          ours: c.median(gaps.ours), reference: c.median(gaps.reference), unit: 'ms (median of the longest)',
          goal: 1.0, delayMs, note: 'a ping loop beside the calls',
        }));
      }
      if (k.small) {
        const times = await syncTimes(k.ours, k.count);
        const p999 = times[Math.min(times.length - 1, Math.floor(times.length * 0.999))];
        console.log(`warm ${k.name} on the JavaScript thread: p99.9 = ${p999.toFixed(1)} us ` +
                    `(goal <= 50: ${p999 <= 50 ? 'met' : 'MISSED'}), longest ` +
                    `${times[times.length - 1].toFixed(1)} us over ${times.length} calls`);
      }
    }
    return results;
  } finally {
    await server.stop();
    fs.rmSync(local, { recursive: true, force: true });
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
