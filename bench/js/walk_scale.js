'use strict';
// How the walk's cost grows with the tree: `readdir` of every folder and `stat` of every entry,
// 64 calls in flight, over a tree of --files files in folders of 100, against the same walk of a
// 10,000-file tree in the same run. Each size in a process of its own (so that neither sees the
// other's background work or memory), on a new instance: first cold (caches empty, the
// repository's state loaded), then warm (the same walk again). The ratios divide the time per
// file at the large size by that at the small one (goal at most 1.3); the memory line divides the
// growth of the process's resident memory over both walks of the large tree, per file, by 600 B.
//   node bench/js/walk_scale.js [--quick] [--delay-ms N] [--files N]   (default 100,000 files)
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const c = require('./common.js');
const { folderTree, walk } = require('./tree_walk.js');

const IN_FLIGHT = 64;
const RSS_BUDGET = 600;

function rss() {
  // The resident set as the kernel counts it now (process.memoryUsage().rss is the same figure).
  const statm = fs.readFileSync('/proc/self/statm', 'utf8').split(' ');
  return Number(statm[1]) * 4096;
}

// The measuring process: walks one repository of the service at `grpc` and `rest`, prints JSON.
async function measureHere(grpc, rest, repo, files) {
  const server = { grpc, rest };
  const R = `/${c.ORG}/${repo}`;
  c.loadModule();
  c.collect();
  const before = rss();
  const tfs = c.openFs(server, repo);
  await tfs.stat(R);
  const times = {};
  for (const kind of ['cold', 'warm']) {
    let found = 0;
    times[kind] = await c.timed(async () => { found = await walk(tfs, R, IN_FLIGHT); });
    if (found !== files) throw new Error(`${kind} walk of ${repo} found ${found} files of ${files}`);
  }
  c.collect();
  const grown = rss() - before;
  console.log(JSON.stringify({ times, grown }));
}

function measure(server, repo, files) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [__filename, '--measure', server.grpc, server.rest, repo, files],
             { maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
               if (error) {
                 reject(new Error(`measuring ${repo} failed: ${stderr || error.message}`));
                 return;
               }
               const { times, grown } = JSON.parse(stdout);
               console.log(`${files} files: cold ${(files / times.cold).toFixed(0)} files/s, ` +
                           `warm ${(files / times.warm).toFixed(0)} files/s, ` +
                           `resident memory +${(grown / 1048576).toFixed(1)} MiB`);
               resolve({ perFile: { cold: times.cold / files, warm: times.warm / files },
                         rssPerFile: grown / files });
             });
  });
}

function sizeArgument(argv) {
  const at = argv.indexOf('--files');
  if (at < 0) return { rest: argv, files: undefined };
  const files = Number(argv[at + 1]);
  if (!Number.isInteger(files) || files < 100) {
    console.error('bench: --files takes a count of 100 or more');
    process.exit(1);
  }
  return { rest: [...argv.slice(0, at), ...argv.slice(at + 2)], files };
}

async function main({ quick, delayMs }, sized) {
  const small = quick ? 200 : 10000;
  const large = sized ?? (quick ? 2000 : 100000);
  // A placeholder first repository: both trees are made through the service's own command.
  const server = await c.startService({ placeholder: { 'a.txt': 'a\n' } }, delayMs);
  try {
    for (const [repo, files] of [['small', small], ['large', large]]) {
      await server.command({ cmd: 'create_repo', repo, files: folderTree(files) });
    }
    const base = await measure(server, 'small', small);
    const big = await measure(server, 'large', large);
    const lines = ['cold', 'warm'].map((kind) => c.report({
      name: `${kind} walk time per file, ${large} files`, kind: 'latency',
      ours: big.perFile[kind] * 1e6, reference: base.perFile[kind] * 1e6, unit: 'µs a file',
      goal: 1.3, delayMs, note: `reference: the same walk of ${small} files`,
    }));
    lines.push(c.report({
      name: `resident memory per file, ${large} files`, kind: 'latency', ours: big.rssPerFile,
      reference: RSS_BUDGET, unit: 'B a file', goal: 1, delayMs,
      note: `reference: ${RSS_BUDGET} B a file`,
    }));
    return lines;
  } finally {
    await server.stop();
  }
}

if (require.main === module && process.argv[2] === '--measure') {
  const [grpc, rest, repo, files] = process.argv.slice(3);
  measureHere(grpc, rest, repo, Number(files)).then(() => process.exit(0), (error) => {
    console.error(error);
    process.exit(1);
  });
} else if (require.main === module) {
  const { rest, files } = sizeArgument(process.argv.slice(2));
  c.run((options) => main(options, files), rest);
}
module.exports = { main };
