'use strict';
// The host process never dies because of the module, and a real crash is always reported whole.
// Each case runs in a child process: an exit with calls in flight ends with the script's own
// status; hostile sizes under an address-space limit throw instead of aborting; a fault in a
// method body prints its panic report; a fault on a second thread during a crash report, and a
// stack overflow on a pool or worker thread, still give the whole report.
//
// EXIT_ROUNDS runs more rounds of the exit race by hand (the default keeps the file short).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const { loader, runChild } = require('./child.js');
const { startDevServer } = require('../../testing/server/dev_server.js');

const HEADER = '\n\x1b[1;31mFatal crash \u2014 backtrace:\x1b[0m\n\n';
const RULE = `${'\u2501'.repeat(34)} BACKTRACE ${'\u2501'.repeat(35)}`;
const PANIC = 'The application panicked (crashed).\n';
const config = { org: 'acme', apiKey: 'k1', repos: [] };

const EXIT_ROUNDS = Number(process.env.EXIT_ROUNDS || 8);
const PARALLEL = 4;

let server;

before(async () => {
  server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1' });
});

after(async () => {
  if (server) await server.stop();
});

// Runs `count` children made by `make(i)` at most PARALLEL at a time; resolves to their results.
async function runMany(count, make) {
  const results = new Array(count);
  let next = 0;
  async function lane() {
    while (next < count) {
      const i = next++;
      results[i] = await make(i);
    }
  }
  await Promise.all(Array.from({ length: PARALLEL }, lane));
  return results;
}

// The script of one exit round: `calls` start many calls at once, and `end` ends the script once
// `settled` of them have settled, while the rest are in flight.
function exitScript(round, calls, end, settled) {
  return `${loader()}
    const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
      apiBaseUrl: ${JSON.stringify(server.rest)}, vcsUrl: ${JSON.stringify(`http://${server.grpc}`)} });
    const dir = '/acme/site/exit${round}';
    const body = 'x'.repeat(256 * 1024);
    (async () => {
      await fs.writeText(dir + '/seed.txt', 'seed');
      let done = 0;
      const count = () => { if (++done === ${settled}) { ${end} } };
      for (let i = 0; i < 64; i++) {
        ${calls}
      }
    })();`;
}

const exitCases = [
  {
    name: 'writes, then process.exit(0)',
    calls: "fs.writeText(dir + '/w' + i, body + i).finally(count);",
    end: 'process.exit(0);',
    status: 0,
  },
  {
    name: 'reads, stats and writes, then process.exit(0)',
    calls: `[fs.readText(dir + '/seed.txt'), fs.stat(dir), fs.writeText(dir + '/m' + i, body),
             fs.readdir(dir), fs.appendText(dir + '/a' + (i % 4), body)][i % 5].finally(count);`,
    end: 'process.exit(0);',
    status: 0,
  },
  {
    name: 'reads, stats and writes, then an uncaught throw',
    calls: `[fs.exists(dir + '/seed.txt'), fs.lstat(dir), fs.writeBytes(dir + '/b' + i,
             Buffer.from(body)), fs.readBytes(dir + '/seed.txt')][i % 4].finally(count);`,
    end: "setImmediate(() => { throw new Error('the script gives up'); });",
    status: 1,
  },
];

test('a script that ends with calls in flight ends with its own status, never by a signal',
  async () => {
    for (const c of exitCases) {
      const results = await runMany(EXIT_ROUNDS, (round) => {
        // The exit lands at a different point of the calls' progress in each round.
        const settled = 1 + ((round * 7) % 24);
        return runChild(exitScript(`${c.status}-${round}-${Date.now()}`, c.calls, c.end, settled));
      });
      const bad = results.map((r, round) => ({ round, ...r }))
        .filter((r) => r.signal !== null || r.code !== c.status || r.stderr.includes(HEADER));
      assert.deepStrictEqual(
        bad.map((r) => `round ${r.round}: code ${r.code} signal ${r.signal}`), [],
        `${c.name}: ${bad.length} of ${EXIT_ROUNDS} rounds failed\n${bad[0]?.stderr.slice(0, 2000)}`);
    }
  });

// Each row makes a value too large to copy under the address-space limit, then passes it where
// it is read. The call must throw an Error (or reject) and the script go on.
const hostileCases = [
  {
    name: 'repos as a sparse array of length 2^32-1',
    make: 'const v = new Array(2 ** 32 - 1);',
    call: 'new tulvfs.TulvFileSystem({ ...config, repos: v })',
    copy: 32 * 2 ** 30,
    // Its first hole is what fails: nothing is sized by the length.
    code: 'ObjectExpected',
    message: 'expected Object, got undefined on JsTulvFileSystemConfig.repos',
  },
  {
    name: 'mountedRepos as a sparse array of length 2^32-1',
    make: 'const v = new Array(2 ** 32 - 1);',
    call: 'new tulvfs.TulvFileSystem({ ...config, mountedRepos: v })',
    copy: 32 * 2 ** 30,
    code: 'StringExpected',
    message: 'expected String, got undefined on JsTulvFileSystemConfig.mountedRepos',
  },
  {
    name: 'writeBytes with a 3 GiB Buffer',
    make: 'const v = Buffer.allocUnsafe(3 * 2 ** 30);',
    call: "fs.writeBytes('/acme/site/big', v)",
    copy: 3 * 2 ** 30,
    code: 'GenericFailure',
    message: 'Failed to copy the Buffer of 3221225472 bytes: out of memory',
  },
  {
    name: 'appendBytes with a 3 GiB Buffer',
    make: 'const v = Buffer.allocUnsafe(3 * 2 ** 30);',
    call: "fs.appendBytes('/acme/site/big', v)",
    copy: 3 * 2 ** 30,
    code: 'GenericFailure',
    message: 'Failed to copy the Buffer of 3221225472 bytes: out of memory',
  },
  {
    name: 'writeText with a text of 768 MiB in UTF-8',
    // Two-byte characters, each three bytes in UTF-8; flattened by the length query, so that the
    // engine's own copy is made before the limit is measured.
    make: "const v = '\\u20ac'.repeat(2 ** 28); Buffer.byteLength(v);",
    call: "fs.writeText('/acme/site/big', v)",
    copy: 3 * 2 ** 28,
    code: 'GenericFailure',
    message: 'text: cannot copy the text: out of memory',
  },
];

// Runs `script` in a child Node process under an address-space limit of `limitKb`, as
// `ulimit -v` sets it; resolves as `runChild` does.
function runLimited(script, limitKb, env) {
  return new Promise((resolve, reject) => {
    const child = spawn('bash', ['-c', `ulimit -v ${limitKb} && exec "$0" -e "$1"`, process.execPath,
                                 script], { env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

function hostileScript(c, probe) {
  return `${loader()}
    const config = ${JSON.stringify(config)};
    const fs = new tulvfs.TulvFileSystem(config);
    ${c.make}
    const vm = Number(/VmSize:\\s+(\\d+)/.exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1]);
    if (${probe}) { console.log(vm); process.exit(0); }
    (async () => {
      try {
        await ${c.call};
        console.log('no error');
      } catch (e) {
        console.log(JSON.stringify({ error: e instanceof Error, code: e.code, message: e.message }));
      }
    })();`;
}

test('values too large to copy throw an Error instead of ending the process', async () => {
  // One arena keeps the address space of the probe and of the limited run alike.
  const env = { MALLOC_ARENA_MAX: '1' };
  await Promise.all(hostileCases.map(async (c) => {
    // Making the value takes seconds of CPU and memory bandwidth on an idle machine and many
    // times that on a busy one; the limited run below waits as long as it takes, and so does this.
    const probe = await runChild(hostileScript(c, true), { env, timeoutMs: 10 * 60 * 1000 });
    assert.strictEqual(probe.code, 0,
                       `${c.name}: ${probe.timedOut ? 'timed out' : `signal ${probe.signal}`}\n` +
                       probe.stderr);
    // Room for half the copy: every small allocation succeeds, the copy cannot.
    const limitKb = Number(probe.stdout.trim()) + Math.min(c.copy / 2, 2 ** 30) / 1024;
    const r = await runLimited(hostileScript(c, false), Math.floor(limitKb), env);
    assert.strictEqual(r.code, 0, `${c.name}: signal ${r.signal}\n${r.stderr.slice(0, 2000)}`);
    assert.deepStrictEqual(JSON.parse(r.stdout.trim()),
                           { error: true, code: c.code, message: c.message }, c.name);
    assert.ok(!r.stderr.includes(HEADER) && !r.stderr.includes(PANIC), `${c.name}: ${r.stderr}`);
  }));
});

test('a fault in a method body prints the panic report; the promise rejects and the script goes on',
  async () => {
    const r = await runChild(`${loader('tulvfs_test.node')}
      const fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
      (async () => {
        for (const kind of ['fixed', 'built']) {
          await tulvfs.faultCall.call(fs, kind).catch((e) => console.log(e.code + ': ' + e.message));
        }
      })();`);
    assert.strictEqual(r.code, 0, r.stderr);
    assert.deepStrictEqual(r.stdout.trim().split('\n'),
                           ['GenericFailure: the test body broke', 'GenericFailure: Panic in async function']);
    const reports = r.stderr.split(PANIC).slice(1);
    assert.strictEqual(reports.length, 2, r.stderr);
    assert.match(reports[0], /^Message: {2}the test body broke\nLocation: \S*test_hooks\.cc:\d+:\d+\n/);
    assert.match(reports[1], /^Message: {2}a text built at run time: built\nLocation: <unknown>\n/);
    for (const report of reports) {
      assert.ok(report.includes(RULE), report);
      // Taken where the fault was caught: the frame that ran the body.
      assert.match(report, /^ +\d+: .*BodyTask/m, report);
    }
  });

// The whole report of a fault on a thread started by `tulvfs.crash`: the header, the rule and the
// faulting function as frame 0 with its source line, and frames after it down to the thread's
// start.
function assertWholeReport(r, innermost) {
  assert.strictEqual(r.signal, 'SIGSEGV', r.stderr.slice(0, 2000));
  assert.ok(r.stderr.startsWith(HEADER), JSON.stringify(r.stderr.slice(0, 300)));
  const lines = r.stderr.slice(HEADER.length).split('\n');
  assert.strictEqual(lines[0], RULE, r.stderr.slice(0, 2000));
  assert.match(lines[1], new RegExp(`^ {3}0: .*${innermost}`), r.stderr.slice(0, 2000));
  assert.match(r.stderr, /^ +\d+: .*(start_thread|clone)|hidden/m, r.stderr.slice(-2000));
}

test('a second thread that faults during a crash report does not cut the report short',
  async () => {
    const r = await runChild(`${loader('tulvfs_test.node')} tulvfs.crash('segv-during-report');`);
    assertWholeReport(r, 'write_through_null_on_thread');
    assert.strictEqual(r.stderr.split(HEADER).length, 2, 'one report only');
  });

test('a stack overflow on a pool thread or a worker thread is reported', async () => {
  const cases = [
    ['pool', `${loader('tulvfs_test.node')} tulvfs.crash('overflow-on-pool');`],
    // The module is loaded on the main thread first, so the worker only registers it.
    ['worker', `${loader('tulvfs_test.node')}
      const { Worker } = require('node:worker_threads');
      new Worker(${JSON.stringify(`${loader('tulvfs_test.node')} tulvfs.crash('overflow');`)},
                 { eval: true });`],
  ];
  for (const [name, script] of cases) {
    const r = await runChild(script);
    assert.strictEqual(r.signal, 'SIGSEGV', `${name}: ${r.stderr.slice(0, 500)}`);
    assert.ok(r.stderr.startsWith(HEADER), `${name}: ${JSON.stringify(r.stderr.slice(0, 300))}`);
    assert.match(r.stderr.split('\n')[4], /^ {3}0: .*recurse/, name);
  }
});

// The script of one round of an exit while the module logs: an instance with a log callback at
// `level` starts `calls` (by `i`, 24 of them) and `end` ends the script while they are in flight.
function loggingExitScript(tag, level, callback, calls, end) {
  return `${loader()}
    const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
      apiBaseUrl: ${JSON.stringify(server.rest)}, vcsUrl: ${JSON.stringify(`http://${server.grpc}`)},
      telemetry: { logLevel: ${JSON.stringify(level)} } }, ${callback});
    const dir = '/acme/site/log-exit-${tag}';
    (async () => {
      await fs.writeText(dir + '/seed.txt', 'seed');
      const calls = [];
      for (let i = 0; i < 24; i++) calls.push(${calls}.catch(() => {}));
      ${end}
    })();`;
}

const loggingExitCases = [
  {
    name: 'new changes, then process.exit(0) a few ms later',
    callback: '() => {}',
    calls: "fs.newChange('site', 'main')",
    end: 'setTimeout(() => process.exit(0), Math.floor(Math.random() * 10));',
    status: [0],
  },
  {
    name: 'reads, stats and writes, then process.exit(0) at once',
    callback: '() => {}',
    calls: "[fs.readText(dir + '/seed.txt'), fs.stat(dir), fs.writeText(dir + '/w' + i, 'x' + i)][i % 3]",
    end: 'process.exit(0);',
    status: [0],
  },
  {
    name: 'new changes with a log callback that throws',
    callback: "() => { throw new Error('the callback gives up'); }",
    calls: "fs.newChange('site', 'main')",
    // When nothing is logged at this level the script ends on its own.
    end: 'await Promise.all(calls);',
    status: [0, 1],
  },
  {
    name: 'reads and writes, then a SIGINT whose handler exits',
    callback: '() => {}',
    calls: "[fs.readText(dir + '/seed.txt'), fs.writeText(dir + '/s' + i, 'x' + i)][i % 2]",
    end: "process.on('SIGINT', () => process.exit(130)); process.kill(process.pid, 'SIGINT');",
    status: [130],
  },
  {
    name: 'reads and writes all settled, then process.exit(0) at once',
    callback: '() => {}',
    calls: "[fs.readText(dir + '/seed.txt'), fs.writeText(dir + '/a' + i, 'x' + i)][i % 2]",
    end: 'await Promise.all(calls); process.exit(0);',
    status: [0],
  },
];

test('a script that ends while the module logs ends with its own status at every log level',
  async () => {
    const rounds = Math.max(1, Math.floor(EXIT_ROUNDS / 4));
    const runs = [];
    for (const level of ['debug', 'info', 'warn', 'error']) {
      for (const c of loggingExitCases) {
        for (let round = 0; round < rounds; round++) runs.push({ level, c, round });
      }
    }
    const stamp = Date.now();
    const results = await runMany(runs.length, (k) => {
      const { level, c, round } = runs[k];
      return runChild(loggingExitScript(`${stamp}-${k}`, level, c.callback, c.calls, c.end));
    });
    const bad = results.map((r, k) => ({ ...runs[k], ...r }))
      .filter((r) => r.signal !== null || !r.c.status.includes(r.code) || r.stderr.includes(HEADER));
    assert.deepStrictEqual(
      bad.map((r) => `${r.c.name} at ${r.level}, round ${r.round}: code ${r.code} signal ${r.signal}`),
      [], bad[0]?.stderr.slice(0, 2000));
  });

test('a call whose error text is too long for a string still rejects, with the text cut', async () => {
  // One more byte than the longest string the engine makes.
  const r = await runChild(`${loader('tulvfs_test.node')}
    const fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
    const { constants } = require('node:buffer');
    (async () => {
      for (const bytes of [12, constants.MAX_STRING_LENGTH + 1]) {
        const e = await tulvfs.failCall.call(fs, bytes).then(() => null, (e) => e);
        console.log(JSON.stringify({ error: e instanceof Error, code: e.code,
                                     message: e.message.length > 100 ?
                                       e.message.slice(0, 2) + '..' + e.message.slice(-40) : e.message }));
      }
    })();`, { timeoutMs: 120000 });
  assert.strictEqual(r.code, 0, r.stderr.slice(0, 2000));
  const bytes = require('node:buffer').constants.MAX_STRING_LENGTH + 1;
  assert.deepStrictEqual(r.stdout.trim().split('\n').map((l) => JSON.parse(l)), [
    { error: true, code: 'GenericFailure', message: 'x'.repeat(12) },
    { error: true, code: 'GenericFailure',
      message: `xx..${`${'x'.repeat(4096)}\u2026 (message cut from ${bytes} bytes)`.slice(-40)}` },
  ]);
});

// Making the path takes about 2.5 GB of memory at once: LARGE_STRINGS=1 runs it.
test('resolvePath throws when its result is too long for a string',
  { skip: !process.env.LARGE_STRINGS && 'LARGE_STRINGS=1 runs it' }, async () => {
    const r = await runChild(`${loader()}
      const fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
      const { constants } = require('node:buffer');
      try {
        const out = fs.resolvePath('/', 'x'.repeat(constants.MAX_STRING_LENGTH));
        console.log(typeof out);
      } catch (e) {
        console.log(e.code + ': ' + e.message);
      }`, { timeoutMs: 300000 });
    assert.strictEqual(r.code, 0, r.stderr.slice(0, 2000));
    const bytes = require('node:buffer').constants.MAX_STRING_LENGTH + 1;
    assert.strictEqual(r.stdout.trim(),
                       `GenericFailure: Failed to create a string of the resolved path of ${bytes} bytes`);
  });

test('a script that ends with process.exit() leaves its disk cache as warm as a natural end', async () => {
  const seeded = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1',
                                        seedFiles: { 'a.txt': 'small', 'sub/b.txt': 'also small' } });
  const os = require('node:os');
  const nodeFs = require('node:fs');
  const path = require('node:path');
  const methods = ['ListTree', 'GetBlob'];
  const counts = async () => {
    const out = {};
    for (const m of methods) out[m] = (await seeded.command({ cmd: 'counters', method: m })).calls;
    return out;
  };
  // The calls one child makes to read the files with the disk cache in `dir`, then end by `end`.
  const run = async (dir, end, status = 0) => {
    const before = await counts();
    const r = await runChild(`${loader()}
      const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
        apiBaseUrl: ${JSON.stringify(seeded.rest)}, vcsUrl: ${JSON.stringify(`http://${seeded.grpc}`)},
        cache: { diskCache: { path: ${JSON.stringify(dir)} } } });
      (async () => {
        console.log(await fs.readText('/acme/site/a.txt'), await fs.readText('/acme/site/sub/b.txt'));
        ${end}
      })();`);
    assert.strictEqual(r.code, status, r.stderr);
    assert.strictEqual(r.stdout.trim(), 'small also small');
    const after = await counts();
    return Object.fromEntries(methods.map((m) => [m, after[m] - before[m]]));
  };
  const dirs = [];
  try {
    const runs = {};
    for (const [name, end, status] of [['natural', '', 0], ['exit', 'process.exit(0);', 0],
                                       ['throw', "throw new Error('the script gives up');", 1]]) {
      const dir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'tulvfs-exit-cache-'));
      dirs.push(dir);
      // The first run ends as the case says; the second one ends naturally and shows what the
      // first one left on disk.
      runs[name] = [await run(dir, end, status), await run(dir, '')];
    }
    assert.ok(runs.natural[1].ListTree < runs.natural[0].ListTree, JSON.stringify(runs));
    assert.deepStrictEqual(runs.exit[1], runs.natural[1], JSON.stringify(runs));
    assert.deepStrictEqual(runs.throw[1], runs.natural[1], JSON.stringify(runs));
  } finally {
    await seeded.stop();
    for (const dir of dirs) nodeFs.rmSync(dir, { recursive: true, force: true });
  }
});

test('temporary folders go with the process however it ends, and those of ended processes at the next start',
  async () => {
    const os = require('node:os');
    const nodeFs = require('node:fs');
    const path = require('node:path');
    const tmp = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'tulvfs-temp-folders-'));
    const ours = () => nodeFs.readdirSync(tmp).filter((n) => /^tulvfs-(ephemeral|wal)-\d+-\d+$/.test(n));
    // An instance with no disk cache, which takes two temporary folders; reads so that its heaps
    // are in use, then ends by `end`.
    const script = (end) => `${loader()}
      const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
        apiBaseUrl: ${JSON.stringify(server.rest)}, vcsUrl: ${JSON.stringify(`http://${server.grpc}`)} });
      (async () => {
        await fs.writeText('/acme/site/t.txt', 'kept in the heap');
        console.log(require('node:fs').readdirSync(${JSON.stringify(tmp)}).length);
        ${end}
      })();`;
    try {
      for (const [end, status] of [['process.exit(0);', 0], ["throw new Error('gives up');", 1]]) {
        const r = await runChild(script(end), { env: { TMPDIR: tmp } });
        assert.strictEqual(r.code, status, r.stderr);
        assert.strictEqual(r.stdout.trim(), '2', end);
        assert.deepStrictEqual(ours(), [], end);
      }
      // SIGTERM ends the process without any exit handler: its folders stay until the next start.
      const killed = spawn(process.execPath, ['-e', `${script('setInterval(() => {}, 1000);')}`],
                           { env: { ...process.env, TMPDIR: tmp } });
      await new Promise((resolve) => killed.stdout.once('data', resolve));
      killed.kill('SIGTERM');
      await new Promise((resolve) => killed.once('exit', resolve));
      const left = ours();
      assert.strictEqual(left.length, 2, JSON.stringify(left));
      // A folder named like ours whose process lives (this one) is not touched.
      const living = path.join(tmp, `tulvfs-wal-${process.pid}-99`);
      nodeFs.mkdirSync(living);
      const r = await runChild(`${loader()}
        new tulvfs.TulvFileSystem(${JSON.stringify(config)});
        const names = () => require('node:fs').readdirSync(${JSON.stringify(tmp)})
          .filter((n) => ${JSON.stringify(left)}.includes(n));
        const poll = setInterval(() => {
          if (names().length > 0) return;
          clearInterval(poll);
          console.log('swept');
        }, 20);`, { env: { TMPDIR: tmp } });
      assert.strictEqual(r.code, 0, r.stderr);
      assert.strictEqual(r.stdout.trim(), 'swept');
      assert.ok(nodeFs.existsSync(living));
    } finally {
      nodeFs.rmSync(tmp, { recursive: true, force: true });
    }
  });
