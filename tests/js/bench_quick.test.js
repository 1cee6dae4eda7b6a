'use strict';
// Every end-to-end benchmark under bench/js runs to its end with tiny sizes and prints its ratio
// line; what the figures say is the benchmarks' business, not a test's.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const path = require('node:path');

const benchDir = path.resolve(__dirname, '..', '..', 'bench', 'js');

function runBenchmark(file, args) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [path.join(benchDir, file), '--quick', ...args]);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ file, code: code ?? signal, stdout, stderr });
    });
  });
}

test('each benchmark runs in quick mode and prints its ratios', async () => {
  const runs = await Promise.all([
    runBenchmark('warm_reads.js', []),
    runBenchmark('write_text.js', []),
    // One with the standing delay, so that the service's delay is driven from here too.
    runBenchmark('cold_read.js', ['--delay-ms', '5']),
    runBenchmark('cold_walk.js', []),
    runBenchmark('warm_big_read.js', []),
    runBenchmark('rss_after_writes.js', []),
    runBenchmark('walk_scale.js', ['--files', '300']),
    runBenchmark('loop_hold.js', []),
  ]);
  const expected = { 'warm_reads.js': 25, 'write_text.js': 3, 'cold_read.js': 1, 'cold_walk.js': 2,
                     'warm_big_read.js': 1, 'rss_after_writes.js': 1, 'walk_scale.js': 7,
                     'loop_hold.js': 33 };
  for (const run of runs) {
    assert.strictEqual(run.code, 0, `${run.file}: ${run.stderr}`);
    // A memory growth measured over a few hundred files can come out below zero.
    const lines = run.stdout.split('\n').filter((l) => /ratio ours\/reference = -?\d+\.\d\d /.test(l));
    assert.strictEqual(lines.length, expected[run.file], `${run.file}: ${run.stdout}`);
  }
  assert.match(runs[2].stdout, /\[delay 5 ms\]/);
});

test('a benchmark refuses an argument it does not know', async () => {
  const run = await runBenchmark('cold_walk.js', ['--fast']);
  assert.strictEqual(run.code, 1);
  assert.match(run.stderr, /unknown argument --fast/);
});
