'use strict';
// Runs every end-to-end benchmark, each in a process of its own, with the test service's standing
// delay at 0 and at 20 ms, and once each native benchmark that states a goal (they start their own
// service, with no delay), then repeats their ratio lines (and the service's calls per warm call)
// together.
//   node bench/js/run_all.js [--quick] [--delay-ms N ...]   (npm run bench builds first)
// --delay-ms, given once or more, replaces the two standing delays.
const { spawn } = require('node:child_process');
const path = require('node:path');
const c = require('./common.js');

const BENCHMARKS = ['warm_reads.js', 'loop_hold.js', 'warm_big_read.js', 'write_text.js',
                    'cold_read.js', 'cold_walk.js', 'rss_after_writes.js', 'listing_after_write.js',
                    'walk_scale.js'];

// Native benchmarks (paths in the build folder); `quick` arguments shorten the runs that have no
// fixed count. A ratio line that names a goal only in the benchmark's comment gets it appended.
const NATIVE = [
  { exe: 'bench/realtime/realtime_bench', quick: [] },
  { exe: 'bench/inode/inode_lookup_bench', quick: ['--benchmark_min_time=0.01'],
    goals: [{ line: 'ratio BM_WarmLookup/BM_MutexMapLookup', atLeast: 0.2 }] },
];

function withGoal(line, goals = []) {
  if (line.includes('goal')) return line;
  const goal = goals.find((g) => line.includes(g.line));
  if (!goal) return line;
  const ratio = Number(line.slice(line.lastIndexOf('=') + 1));
  return `${line} (goal >= ${goal.atLeast}: ${ratio >= goal.atLeast ? 'met' : 'MISSED'})`;
}

// Every comparison, and every goal a benchmark states in its own words. Google Benchmark's table
// holds "Iterations", so the word is matched whole, and its colours are taken off.
function summaryLines(out, goals) {
  return out.split('\n')
    .map((l) => l.replace(/\x1b\[[0-9;]*m/g, ''))
    .filter((l) => /\bratio\b/.test(l) || l.includes('service calls per') || l.includes('(goal'))
    .map((l) => withGoal(l, goals));
}

function runOne(file, args) {
  return runProgram(process.execPath, [path.join(__dirname, file), ...args]);
}

function runProgram(program, args) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      process.stdout.write(d);
    });
    child.on('close', (code, signal) => resolve({ code: code ?? signal, out }));
  });
}

async function main() {
  const argv = process.argv.slice(2);
  const quick = argv.includes('--quick');
  const delays = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--delay-ms') delays.push(argv[++i]);
    else if (argv[i] !== '--quick') throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!delays.length) delays.push('0', '20');
  c.requireBuilt(['tulvfs.node', 'tulv-dev-server', 'tulv-bench-bare', ...NATIVE.map((n) => n.exe)]);
  const lines = [];
  const failed = [];
  for (const delay of delays) {
    for (const file of BENCHMARKS) {
      const args = ['--delay-ms', delay, ...(quick ? ['--quick'] : [])];
      console.log(`--- ${file} ${args.join(' ')}`);
      const { code, out } = await runOne(file, args);
      lines.push(...summaryLines(out));
      if (code !== 0) failed.push(`${file} at ${delay} ms (${code})`);
    }
  }
  for (const native of NATIVE) {
    const args = quick ? native.quick : [];
    console.log(`--- ${native.exe} ${args.join(' ')}`);
    const { code, out } = await runProgram(path.join(c.buildDir, native.exe), args);
    lines.push(...summaryLines(out, native.goals));
    if (code !== 0) failed.push(`${native.exe} (${code})`);
  }
  console.log('\n=== ratios');
  for (const line of lines) console.log(line);
  if (failed.length) {
    console.error(`failed: ${failed.join(', ')}`);
    process.exitCode = 1;
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
