'use strict';
// How the walk's cost grows with the tree: `readdir` of every folder and `stat` of every entry,
// 64 calls in flight, over a tree of --files files in folders of 100, against the same walk of a
// 10,000-file tree in the same run. Each size in a process of its own (so that neither sees the
// other's background work or memory), on a new instance: first cold (caches empty, the
// repository's state loaded), then warm (the same walk again, the median of three) while the
// instance still prefetches the content of the files the cold walk looked up, then warm once the
// instance has settled. The prefetching lasts about as long as the files' count (minutes at a
// million files), so at the large size it runs beside every walk the old warm figure made,
// while at the small one it ends within seconds: the settled walks carry the goal, and the
// walks beside the prefetching are shown too. The ratios divide the time per file at the large
// size by that at the small one (goal at most 1.3); the memory line divides what each further
// file adds to the process's resident memory over the walks (the growth at the large size less
// that at the small one, over the files between) by 600 B; it is read after the settled walks,
// so it holds the prefetched content too. The settled walks' processor time per file is shown
// beside their time: a loaded machine keeps the JavaScript thread waiting for a core, which
// lengthens a walk but costs it no processor time. Beside them, the machine's own scale: the same walk
// with node:fs over local trees of the same shapes, twice, in the same processes before ours, so
// a ratio above the goal can be told apart from a machine whose caches slow every walk of a
// larger tree.
//   node bench/js/walk_scale.js [--quick] [--delay-ms N] [--files N]   (default 100,000 files)
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const c = require('./common.js');
const { folderTree, walk, walkLocal, writeFolderTree } = require('./tree_walk.js');

const IN_FLIGHT = 64;
const RSS_BUDGET = 600;
const WARM_WALKS = 3;
// Each settled sample walks the tree as often as it takes to meet this many files: one walk of the
// small tree lasts a tenth of a second, which one busy moment of the machine can double.
const SAMPLE_FILES = 100000;
// The instance has settled when its threads used less than this share of one core over a second.
const SETTLED_SHARE = 0.05;
// The longest wait for it: prefetching a file's content takes well under 2 ms, so a small tree (a
// quick run's) settles within seconds, and one stuck busy costs the run no more than a minute.
const SETTLE_LIMIT_S = 1800;
const settleLimit = (files) => Math.min(SETTLE_LIMIT_S, 30 + files / 500);

function rss() {
  // The resident set as the kernel counts it now (process.memoryUsage().rss is the same figure).
  const statm = fs.readFileSync('/proc/self/statm', 'utf8').split(' ');
  return Number(statm[1]) * 4096;
}

// Seconds of processor time this process's threads have used.
function cpu() {
  const used = process.cpuUsage();
  return (used.user + used.system) / 1e6;
}

// Waits until this process's threads (the instance's) are idle; resolves to the seconds waited, or
// none when they were still busy after `limit` seconds.
async function settle(limit) {
  const start = c.now();
  while (c.now() - start < limit) {
    const before = cpu();
    await new Promise((resolve) => setTimeout(resolve, 1000));
    if (cpu() - before < SETTLED_SHARE) return c.now() - start;
  }
  return undefined;
}

// The measuring process: walks the local tree at `local`, then one repository of the service at
// `grpc` and `rest`; prints JSON.
async function measureHere(grpc, rest, repo, files, local) {
  const server = { grpc, rest };
  const R = `/${c.ORG}/${repo}`;
  // node:fs first: our instance's background work (its prefetching) would slow a walk after it.
  const localTimes = {};
  for (const kind of ['first', 'second']) {
    let found = 0;
    localTimes[kind] = await c.timed(async () => { found = await walkLocal(local, IN_FLIGHT); });
    if (found !== files) throw new Error(`${kind} walk of ${local} found ${found} files of ${files}`);
  }
  c.loadModule();
  c.collect();
  const before = rss();
  const tfs = c.openFs(server, repo);
  await tfs.stat(R);
  const walkOnce = async (kind) => {
    let found = 0;
    const seconds = await c.timed(async () => { found = await walk(tfs, R, IN_FLIGHT); });
    if (found !== files) throw new Error(`${kind} walk of ${repo} found ${found} files of ${files}`);
    return seconds;
  };
  const times = { cold: await walkOnce('cold') };
  const prefetching = [];
  for (let i = 0; i < WARM_WALKS; i++) prefetching.push(await walkOnce('warm'));
  times.prefetching = c.median(prefetching);
  c.collect();
  const grownPrefetching = rss() - before;
  const settled = await settle(settleLimit(files));
  const walks = Math.ceil(SAMPLE_FILES / files);
  const warm = [];
  const warmCpu = [];
  for (let i = 0; i < WARM_WALKS; i++) {
    let seconds = 0;
    const cpuBefore = cpu();
    for (let j = 0; j < walks; j++) seconds += await walkOnce('warm');
    warmCpu.push((cpu() - cpuBefore) / walks);
    warm.push(seconds / walks);
  }
  times.warm = c.median(warm);
  times.warmCpu = c.median(warmCpu);
  c.collect();
  const grown = rss() - before;
  console.log(JSON.stringify({ times, grown, grownPrefetching, localTimes, settled }));
}

function measure(server, repo, files, local) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath,
             [__filename, '--measure', server.grpc, server.rest, repo, files, local],
             { maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
               if (error) {
                 reject(new Error(`measuring ${repo} failed: ${stderr || error.message}`));
                 return;
               }
               const { times, grown, grownPrefetching, localTimes, settled } = JSON.parse(stdout);
               const rate = (seconds) => `${(files / seconds).toFixed(0)} files/s`;
               const waited = settled === undefined ? `still busy after ${settleLimit(files).toFixed(0)} s`
                                                    : `settled after ${settled.toFixed(0)} s`;
               console.log(`${files} files: cold ${rate(times.cold)}, ` +
                           `warm while prefetching ${rate(times.prefetching)}, ` +
                           `warm ${rate(times.warm)} (${waited}), ` +
                           `resident memory +${(grown / 1048576).toFixed(1)} MiB; ` +
                           `node:fs first ${rate(localTimes.first)}, ` +
                           `second ${rate(localTimes.second)}`);
               resolve({ perFile: { cold: times.cold / files, warm: times.warm / files,
                                    prefetching: times.prefetching / files,
                                    warmCpu: times.warmCpu / files },
                         localPerFile: { cold: localTimes.first / files,
                                         warm: localTimes.second / files },
                         grown, grownPrefetching });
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

// A folder for the local trees: memory-backed where the system has one, since removing a
// million files from a disk takes about a minute.
function localTreesFolder() {
  const shm = '/dev/shm';
  const base = fs.existsSync(shm) && fs.statSync(shm).isDirectory() ? shm : os.tmpdir();
  return fs.mkdtempSync(path.join(base, 'tulvfs-bench-walk-'));
}

async function main({ quick, delayMs }, sized) {
  const small = quick ? 200 : 10000;
  const large = sized ?? (quick ? 2000 : 100000);
  const sizes = [['small', small], ['large', large]];
  // A placeholder first repository: both trees are made through the service's own command.
  const server = await c.startService({ placeholder: { 'a.txt': 'a\n' } }, delayMs);
  const locals = localTreesFolder();
  try {
    for (const [repo, files] of sizes) {
      await server.command({ cmd: 'create_repo', repo, files: folderTree(files) });
      writeFolderTree(path.join(locals, repo), files);
    }
    const base = await measure(server, 'small', small, path.join(locals, 'small'));
    const big = await measure(server, 'large', large, path.join(locals, 'large'));
    const lines = [];
    for (const kind of ['cold', 'warm']) {
      const machine = big.localPerFile[kind] / base.localPerFile[kind];
      lines.push(c.report({
        name: `${kind} walk time per file, ${large} files`, kind: 'latency',
        ours: big.perFile[kind] * 1e6, reference: base.perFile[kind] * 1e6, unit: 'µs a file',
        goal: 1.3, delayMs,
        note: `reference: the same walk of ${small} files; node:fs's own scale ` +
              `${machine.toFixed(2)}`,
      }));
      // No goal: how much the machine alone slows a walk of the larger tree.
      lines.push(c.report({
        name: `node:fs ${kind === 'cold' ? 'first' : 'second'} walk time per file, ` +
              `${large} files`, kind: 'latency',
        ours: big.localPerFile[kind] * 1e6, reference: base.localPerFile[kind] * 1e6,
        unit: 'µs a file', delayMs,
        note: `reference: the same walk of ${small} files; local trees of the same shapes`,
      }));
    }
    // No goal: the processor time of the settled walks, all of it the walk's own once the instance
    // is idle; a loaded machine that keeps the JavaScript thread waiting for a core lengthens the
    // walk's time but not this.
    lines.push(c.report({
      name: `warm walk processor time per file, ${large} files`, kind: 'latency',
      ours: big.perFile.warmCpu * 1e6, reference: base.perFile.warmCpu * 1e6,
      unit: 'µs a file', delayMs,
      note: `reference: the same walks of ${small} files; every thread of the process`,
    }));
    // No goal: the warm walks beside the prefetching, which lasts longer at the large size.
    lines.push(c.report({
      name: `warm walk time per file while prefetching, ${large} files`, kind: 'latency',
      ours: big.perFile.prefetching * 1e6, reference: base.perFile.prefetching * 1e6,
      unit: 'µs a file', delayMs,
      note: `reference: the same walks of ${small} files, right after the cold walk`,
    }));
    // What each further file costs: the instance's own memory (its pools, threads and caches'
    // fixed parts, about 25 MiB) is the same at both sizes and no cost of a file.
    const perFile = (big.grown - base.grown) / (large - small);
    lines.push(c.report({
      name: `resident memory per file, ${large} files`, kind: 'latency', ours: perFile,
      reference: RSS_BUDGET, unit: 'B a file', goal: 1, delayMs,
      note: `reference: ${RSS_BUDGET} B a file; the growth at ${large} files less that at ` +
            `${small}, over the ${large - small} files more; the whole growth over ${large} ` +
            `files: ${(big.grown / large).toFixed(0)} B a file; read before the prefetching ` +
            `ended: ${((big.grownPrefetching - base.grownPrefetching) / (large - small)).toFixed(0)} ` +
            `B a further file`,
    }));
    return lines;
  } finally {
    await server.stop();
    fs.rmSync(locals, { recursive: true, force: true });
  }
}

if (require.main === module && process.argv[2] === '--measure') {
  const [grpc, rest, repo, files, local] = process.argv.slice(3);
  measureHere(grpc, rest, repo, Number(files), local).then(() => process.exit(0), (error) => {
    console.error(error);
    process.exit(1);
  });
} else if (require.main === module) {
  const { rest, files } = sizeArgument(process.argv.slice(2));
  c.run((options) => main(options, files), rest);
}
module.exports = { main };
