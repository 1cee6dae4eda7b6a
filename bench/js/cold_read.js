'use strict';
// Cold read of a 64 MiB file: `readBytes` on a new instance, whose caches hold nothing, against
// one bare GetBlob stream of the same blob through the generated gRPC stub in C++
// (tulv-bench-bare, timed there). The instance resolves the path with a `stat` first (that
// fetches no content), so both sides time the content alone.
//
// The two sides take turns, in pairs whose order alternates, after one pair left out of the
// figures (each side's first stream in its process), and the bare side runs in one process kept
// open: the load of a shared machine moves between seconds, so each pair's sides see about the
// same load, and the ratio shown is the median of the pairs' ratios.
//   node bench/js/cold_read.js [--quick] [--delay-ms N]
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const c = require('./common.js');

const REPO = 'cold';

// The bare side as a process kept open: each `read()` runs one stream there and gives its
// {seconds, bytes}.
function bareReader(server, oidHex) {
  c.requireBuilt(['tulv-bench-bare']);
  const child = spawn(path.join(c.buildDir, 'tulv-bench-bare'),
                      [server.grpc, c.API_KEY, server.repos[REPO].id, 'get-blob-each', oidHex],
                      { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  let ended = null;
  const waiting = [];
  child.stderr.on('data', (data) => { stderr += data; });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    waiting.shift()?.resolve(JSON.parse(line));
  });
  child.on('exit', (code, signal) => {
    ended = new Error(`tulv-bench-bare ended (${code ?? signal}): ${stderr}`);
    for (const w of waiting.splice(0)) w.reject(ended);
  });
  return {
    read() {
      if (ended) return Promise.reject(ended);
      return new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        child.stdin.write('\n');
      });
    },
    async close() {
      if (ended) return;
      const exited = once(child, 'exit');
      child.stdin.end();
      await exited;
    },
  };
}

async function main({ quick, delayMs }) {
  const size = quick ? 64 << 10 : 64 << 20;
  const pairs = quick ? 1 : 15;
  const content = crypto.randomBytes(size);
  const server = await c.startService({ [REPO]: { 'big.bin': content } }, delayMs);
  const bare = bareReader(server, c.blobId(content));
  try {
    const file = `/${c.ORG}/${REPO}/big.bin`;
    const readOurs = async () => {
      const tfs = c.openFs(server, REPO);
      if ((await tfs.stat(file)).size !== size) throw new Error('wrong size');
      let got;
      const seconds = await c.timed(async () => { got = await tfs.readBytes(file); });
      if (!content.equals(got)) throw new Error('the bytes read differ');
      got = null;
      c.collect();
      return seconds;
    };
    const readBare = async () => {
      const { seconds, bytes } = await bare.read();
      if (bytes !== size) throw new Error('the bare stream is short');
      return seconds;
    };
    const ours = [];
    const reference = [];
    const ratios = [];
    const loads = [];
    for (let i = -1; i < pairs; i++) {
      let oursSeconds;
      let bareSeconds;
      if (i % 2 === 0) {
        oursSeconds = await readOurs();
        bareSeconds = await readBare();
      } else {
        bareSeconds = await readBare();
        oursSeconds = await readOurs();
      }
      if (i < 0) continue;
      ours.push(oursSeconds);
      reference.push(bareSeconds);
      ratios.push(bareSeconds / oursSeconds);
      loads.push(os.loadavg()[0]);
    }
    const mib = size / (1 << 20);
    const fixed = (values) => values.map((v) => v.toFixed(2)).join(' ');
    return [c.report({
      name: `cold read ${mib} MiB`, kind: 'throughput', ratio: c.median(ratios),
      ours: mib / c.median(ours), reference: mib / c.median(reference),
      unit: 'MiB/s (median)', goal: 0.9, delayMs,
      note: `reference: one GetBlob stream made bare from C++ (tulv-bench-bare); ratio: the ` +
            `median of ${pairs} interleaved pairs [${fixed(ratios)}] at load [${fixed(loads)}]`,
    })];
  } finally {
    await bare.close();
    await server.stop();
  }
}

if (require.main === module) c.run(main);
module.exports = { main };
