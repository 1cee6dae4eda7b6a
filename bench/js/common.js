'use strict';
// What the end-to-end benchmarks share: their command line, the test service seeded from a
// folder, fresh instances of the module, the bare-call helper, timing and the ratio lines.
//
// Every benchmark takes
//   --quick          tiny sizes and few runs: shows that it runs, measures nothing
//   --delay-ms N     the test service's standing delay (default: TULV_BENCH_DELAY_MS, else 0)
// and prints one line per comparison holding the word "ratio": ours over the reference measured
// in the same run against the same service on 127.0.0.1.
const crypto = require('node:crypto');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(root, process.env.BUILD_DIR || 'build');
const ORG = 'acme';
const API_KEY = 'bench-key';

function fail(message) {
  console.error(`bench: ${message}`);
  process.exit(1);
}

function parseArgs(argv = process.argv.slice(2)) {
  const envDelay = process.env.TULV_BENCH_DELAY_MS;
  const options = { quick: false, delayMs: envDelay === undefined ? 0 : Number(envDelay) };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--quick') options.quick = true;
    else if (argv[i] === '--delay-ms') options.delayMs = Number(argv[++i]);
    else fail(`unknown argument ${argv[i]} (known: --quick, --delay-ms N)`);
  }
  if (!Number.isInteger(options.delayMs) || options.delayMs < 0) {
    fail('the standing delay is a whole number of milliseconds, 0 or more');
  }
  return options;
}

// The built files a benchmark needs, with a clear message when the build has not made them.
function requireBuilt(names) {
  for (const name of names) {
    if (!fs.existsSync(path.join(buildDir, name))) {
      fail(`${path.join(buildDir, name)} is missing: build first (npm run build, or npm run bench)`);
    }
  }
}

function loadModule() {
  requireBuilt(['tulvfs.node', 'tulv-dev-server']);
  return require(root);
}

// Writes `files` (relative path -> text or Buffer) into a new temporary folder.
function writeSeed(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tulvfs-bench-seed-'));
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), content);
  }
  return dir;
}

// The test service with one repository per entry of `repos` (name -> files), each seeded with
// its files, and the standing delay set from the start.
async function startService(repos, delayMs) {
  const { startDevServer } = require(path.join(root, 'testing', 'server', 'dev_server.js'));
  const names = Object.keys(repos);
  // The executable seeds every repository from one folder; repositories are told apart by a
  // top-level folder of their own name only when there are several.
  if (names.length !== 1) throw new Error('one repository per service');
  const seedDir = writeSeed(repos[names[0]]);
  try {
    return await startDevServer({
      org: ORG, repos: names, apiKey: API_KEY, seedDir, standingDelayMs: delayMs,
    });
  } finally {
    fs.rmSync(seedDir, { recursive: true, force: true });
  }
}

// A new instance: its caches are empty, so its first reads are cold.
function openFs(server, repo) {
  const { TulvFileSystem } = loadModule();
  return new TulvFileSystem({
    org: ORG, apiKey: API_KEY, repos: [{ name: repo }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
}

// Lets the engine free instances no longer referenced (their caches and streams go with them).
v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
function collect() {
  gc();
}

// git's object id of a file's content, as the service names blobs.
function blobId(content) {
  return crypto.createHash('sha1').update(`blob ${content.length}\0`).update(content).digest('hex');
}

// Runs the bare-call helper (see bare_calls.cc) and gives its answer.
function bare(server, repo, args) {
  requireBuilt(['tulv-bench-bare']);
  const exe = path.join(buildDir, 'tulv-bench-bare');
  const repoId = server.repos[repo].id;
  return new Promise((resolve, reject) => {
    execFile(exe, [server.grpc, API_KEY, repoId, ...args.map(String)],
             { maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
               if (error) reject(new Error(`tulv-bench-bare failed: ${stderr || error.message}`));
               else resolve(JSON.parse(stdout));
             });
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function now() {
  return Number(process.hrtime.bigint()) / 1e9;
}

async function timed(fn) {
  const start = now();
  await fn();
  return now() - start;
}

// Operations per second of `op(i)` for `count` operations with `concurrency` of them in flight.
async function throughput(op, count, concurrency) {
  let next = 0;
  const worker = async () => {
    while (next < count) await op(next++);
  };
  const seconds = await timed(() => Promise.all(Array.from({ length: concurrency }, worker)));
  return count / seconds;
}

// Prints a comparison. `kind` says what the ratio divides: "throughput" (ours / reference, higher
// is better, the goal a floor) or "latency" (ours / reference, lower is better, the goal a ceiling).
// Without a `goal` the ratio is only shown. A `ratio` given stands for ours / reference (such as
// the median of paired runs' ratios), the note saying how it was made.
function report({ name, kind, ours, reference, unit, goal, delayMs, note, ratio = ours / reference }) {
  const met = goal === undefined || (kind === 'throughput' ? ratio >= goal : ratio <= goal);
  const goalText = kind === 'throughput' ? `goal >= ${goal}` : `goal <= ${goal}`;
  const verdict = goal === undefined ? 'no goal' : `${goalText}: ${met ? 'met' : 'MISSED'}`;
  const fmt = (v) => (v >= 100 ? v.toFixed(0) : v >= 1 ? v.toFixed(2) : v.toPrecision(3));
  console.log(`${name} [delay ${delayMs} ms]: ${kind} ratio ours/reference = ${ratio.toFixed(2)} ` +
              `(${verdict}); ours ${fmt(ours)} ${unit}, ` +
              `reference ${fmt(reference)} ${unit}${note ? `; ${note}` : ''}`);
  return { name, delayMs, ratio, met };
}

// Runs `main(options)` and ends the process: with 1 when it throws. `argv` is the command line
// left for the common arguments (by default all of it).
function run(main, argv) {
  main(parseArgs(argv)).then(
    () => process.exit(0),
    (error) => {
      console.error(error);
      process.exit(1);
    });
}

module.exports = {
  ORG, API_KEY, root, buildDir, parseArgs, requireBuilt, loadModule, startService, openFs,
  collect, blobId, bare, median, now, timed, throughput, report, run,
};
