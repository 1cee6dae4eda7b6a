'use strict';
// The module's classes and the TulvFileSystem constructor: property tables, configuration
// errors with their exact texts and read order, instance ids, the background runtime's threads
// and the event loop of a script with a log callback.
const test = require('node:test');
const assert = require('node:assert');
const { loader, runChild } = require('./child.js');
const { startDevServer } = require('../../testing/server/dev_server.js');
const tulvfs = require('../..');

const { TulvFileSystem, TulvFileSystemWatcher } = tulvfs;
const base = () => ({ org: 'acme', apiKey: 'k1', repos: [] });
const LETTERS = 'zyxwvutsrqponmlk';
const goodChangeId = LETTERS.repeat(2);

const METHODS = [
  'appendBytes', 'appendText', 'chmod', 'clearMetadata', 'cp', 'createBookmark', 'currentChange',
  'editChange', 'exists', 'getAllPaths', 'getMetadata', 'link', 'listBookmarks', 'listChanges',
  'lstat', 'mkdir', 'moveBookmark', 'mv', 'newChange', 'readBytes', 'readText', 'readdir',
  'readdirWithFileTypes', 'readlink', 'realpath', 'resolvePath', 'rm', 'setMetadata', 'stat',
  'symlink', 'utimes', 'watch', 'writeBytes', 'writeText',
];

test('the classes carry their methods in byte order, writable, enumerable and configurable',
  () => {
    assert.deepStrictEqual(Object.keys(tulvfs), ['TulvFileSystem', 'TulvFileSystemWatcher']);
    const names = Object.getOwnPropertyNames(TulvFileSystem.prototype);
    assert.deepStrictEqual(names.filter((n) => n !== 'constructor'), METHODS);
    assert.strictEqual(names.length, 35);
    assert.deepStrictEqual([...METHODS].sort(), METHODS);
    assert.deepStrictEqual(
      Object.getOwnPropertyNames(TulvFileSystemWatcher.prototype).filter((n) => n !== 'constructor'),
      ['close', 'next']);
    for (const [cls, list] of [[TulvFileSystem, METHODS], [TulvFileSystemWatcher, ['close', 'next']]]) {
      for (const name of list) {
        const d = Object.getOwnPropertyDescriptor(cls.prototype, name);
        assert.strictEqual(typeof d.value, 'function', name);
        assert.ok(d.writable && d.enumerable && d.configurable, name);
      }
    }
  });

test('JavaScript cannot construct a watcher', () => {
  assert.throws(() => new TulvFileSystemWatcher(),
                { message: 'Class contains no `constructor`, can not new it!' });
});

// Each row: a configuration (or a change to the base one), the code and the exact message.
const errorTable = [
  [{}, 'InvalidArg', 'Missing field `org`'],
  [{ org: 'acme' }, 'InvalidArg', 'Missing field `apiKey`'],
  [{ org: 'acme', apiKey: 'k1' }, 'InvalidArg', 'Missing field `repos`'],
  [{ ...base(), org: 5 }, 'StringExpected', /^.+ on JsTulvFileSystemConfig\.org$/],
  [{ ...base(), org: null }, 'StringExpected', /^.+ on JsTulvFileSystemConfig\.org$/],
  [{ ...base(), apiKey: true }, 'StringExpected', /^.+ on JsTulvFileSystemConfig\.apiKey$/],
  [{ ...base(), repos: 'site' }, 'ArrayExpected',
   'Failed to get Array length on JsTulvFileSystemConfig.repos'],
  [{ ...base(), repos: [{ bookmark: 'main' }] }, 'InvalidArg',
   'Missing field `name` on JsTulvFileSystemConfig.repos'],
  [{ ...base(), repos: [{ name: 1 }] }, 'StringExpected',
   /^.+ on JsRepoConfig\.name on JsTulvFileSystemConfig\.repos$/],
  [{ ...base(), repos: [{ name: 'a' }, { name: 'b', bookmark: 2 }] }, 'StringExpected',
   /^.+ on JsRepoConfig\.bookmark on JsTulvFileSystemConfig\.repos$/],
  [{ ...base(), repos: [{ name: 'a', changeId: [] }] }, 'StringExpected',
   /^.+ on JsRepoConfig\.changeId on JsTulvFileSystemConfig\.repos$/],
  [{ ...base(), repos: [{ name: 'a', readOnly: 'yes' }] }, 'BooleanExpected',
   /^.+ on JsRepoConfig\.readOnly on JsTulvFileSystemConfig\.repos$/],
  [{ ...base(), mountedRepos: 5 }, 'InvalidArg',
   'Value is none of these types `Array<T>`, `String`,  on JsTulvFileSystemConfig.mountedRepos'],
  [{ ...base(), mountedRepos: null }, 'InvalidArg',
   'Value is none of these types `Array<T>`, `String`,  on JsTulvFileSystemConfig.mountedRepos'],
  [{ ...base(), mountedRepos: ['a', 7] }, 'StringExpected',
   /^.+ on JsTulvFileSystemConfig\.mountedRepos$/],
  [{ ...base(), mountedRepos: 'All' }, 'InvalidArg',
   'mountedRepos must be an array of repo names or the string "all", got "All"'],
  [{ ...base(), mountedRepos: 'a"b\\\n\x1b' }, 'InvalidArg',
   'mountedRepos must be an array of repo names or the string "all", got "a\\"b\\\\\\n\\u{1b}"'],
  [{ ...base(), cache: 1 }, 'ObjectExpected', /^.+ on JsTulvFileSystemConfig\.cache$/],
  [{ ...base(), cache: { diskCache: {} } }, 'InvalidArg',
   'Missing field `path` on JsCacheConfig.diskCache on JsTulvFileSystemConfig.cache'],
  [{ ...base(), cache: { diskCache: { path: 5 } } }, 'StringExpected',
   /^.+ on JsDiskCacheConfig\.path on JsCacheConfig\.diskCache on JsTulvFileSystemConfig\.cache$/],
  [{ ...base(), cache: { diskCache: { path: '/tmp/x', maxSizeBytes: '1' } } }, 'NumberExpected',
   /^.+ on JsDiskCacheConfig\.maxSizeBytes on JsCacheConfig\.diskCache on JsTulvFileSystemConfig\.cache$/],
  [{ ...base(), apiBaseUrl: 1 }, 'StringExpected', /^.+ on JsTulvFileSystemConfig\.apiBaseUrl$/],
  [{ ...base(), vcsUrl: {} }, 'StringExpected', /^.+ on JsTulvFileSystemConfig\.vcsUrl$/],
  [{ ...base(), telemetry: 'debug' }, 'ObjectExpected',
   /^.+ on JsTulvFileSystemConfig\.telemetry$/],
  [{ ...base(), telemetry: { logLevel: 1 } }, 'StringExpected',
   /^.+ on JsTelemetryConfig\.logLevel on JsTulvFileSystemConfig\.telemetry$/],
  [{ ...base(), repos: [{ name: 'a', bookmark: 'main', changeId: '' }] }, 'InvalidArg',
   'bookmark and change_id are mutually exclusive on JsRepoConfig.bookmark on JsTulvFileSystemConfig.repos'],
  [{ ...base(), repos: [{ name: 'a', changeId: 'zzzz' }] }, 'InvalidArg',
   "invalid reverse-hex change ID 'zzzz': expected 16 bytes, got 2 on JsRepoConfig.changeId on JsTulvFileSystemConfig.repos"],
  [{ ...base(), repos: [{ name: 'a', changeId: 'zzz' }] }, 'InvalidArg',
   "invalid reverse-hex change ID 'zzz': expected 16 bytes, got 1 on JsRepoConfig.changeId on JsTulvFileSystemConfig.repos"],
  [{ ...base(), repos: [{ name: 'a', changeId: `${goodChangeId.slice(0, 9)}a${goodChangeId.slice(10)}` }] },
   'InvalidArg',
   `invalid reverse-hex change ID '${goodChangeId.slice(0, 9)}a${goodChangeId.slice(10)}': invalid character: a on JsRepoConfig.changeId on JsTulvFileSystemConfig.repos`],
  ...[[-1, '-1'], [-0.5, '-0.5'], [-1e21, '-1000000000000000000000'], [NaN, 'NaN'],
      [Infinity, 'inf'], [-Infinity, '-inf'], [-1.5e-7, '-0.00000015'],
      [-(0.1 + 0.2), '-0.30000000000000004'], [-5e-324, `-0.${'0'.repeat(323)}5`],
      [-Number.MAX_VALUE, `-17976931348623157${'0'.repeat(292)}`]].map(([v, text]) => [
    { ...base(), cache: { diskCache: { path: '/tmp/x', maxSizeBytes: v } } }, 'InvalidArg',
    `disk_cache.max_size_bytes must be a non-negative finite number, got ${text}`]),
  [{ ...base(), apiBaseUrl: 'not a url' }, 'InvalidArg', /^invalid apiBaseUrl "not a url": .+/],
  [{ ...base(), apiBaseUrl: '/v1' }, 'InvalidArg', /^invalid apiBaseUrl "\/v1": .+/],
  // Texts the operating system would cut at a NUL or read as the working directory.
  ...['', '/tmp/tulv\0cache'].map((path) => [{ ...base(), cache: { diskCache: { path } } },
    'InvalidArg', /^disk_cache\.path must be a non-empty path without NUL bytes, got ".*"$/]),
  [{ ...base(), apiBaseUrl: 'http://127.0.0.1:1\0/x' }, 'InvalidArg',
   /^invalid apiBaseUrl ".+": the address holds a NUL byte$/],
  [{ ...base(), vcsUrl: 'http://127.0.0.1:1\0' }, 'InvalidArg',
   /^invalid vcsUrl ".+": the address holds a NUL byte$/],
  // The order of the checks: reading first, then revisions, mounts, sizes, addresses.
  [{ ...base(), repos: [{ name: 'a', changeId: 'zz' }], apiBaseUrl: 5 }, 'StringExpected',
   /on JsTulvFileSystemConfig\.apiBaseUrl$/],
  [{ ...base(), repos: [{ name: 'a', changeId: 'zz' }], mountedRepos: 'x' }, 'InvalidArg',
   /^invalid reverse-hex change ID/],
  [{ ...base(), mountedRepos: 'x', cache: { diskCache: { path: '/p', maxSizeBytes: -1 } } },
   'InvalidArg', /^mountedRepos must be/],
  [{ ...base(), cache: { diskCache: { path: '/p', maxSizeBytes: -1 } }, apiBaseUrl: 'x' },
   'InvalidArg', /^disk_cache\.max_size_bytes/],
];

test('configuration errors carry their code, exact text and place', () => {
  for (const [config, code, message] of errorTable) {
    const label = JSON.stringify(config, (k, v) => (typeof v === 'number' && !isFinite(v) ? String(v) : v));
    let thrown;
    try {
      new TulvFileSystem(config);
    } catch (e) {
      thrown = e;
    }
    assert.ok(thrown instanceof Error, `expected a throw for ${label}`);
    assert.strictEqual(thrown.code, code, `${label}: ${thrown.message}`);
    if (typeof message === 'string') assert.strictEqual(thrown.message, message, label);
    else assert.match(thrown.message, message, label);
  }
});

// Configuration a user gets wrong in ways that would otherwise be accepted and then fail every
// call later (or send the key elsewhere): each is refused at once, naming the field.
const refusedTable = [
  [{ ...base(), apiKey: 'k1\n' }, /^apiKey holds a line feed .+ a request header cannot carry/],
  [{ ...base(), apiKey: 'k\u00e91' }, /^apiKey holds .+ a request header cannot carry/],
  [{ ...base(), apiKey: ' k1' }, /^apiKey starts or ends with white space/],
  [{ ...base(), org: '' }, /^org must be a name, not empty and without "\/" .*, got ""$/],
  [{ ...base(), org: 'acme/x' }, /^org must be a name, .+ got "acme\/x"$/],
  [{ ...base(), org: '..' }, /^org must be a name, .+ got "\.\."$/],
  [{ ...base(), repos: [{ name: 'a' }, { name: 'b/c' }] }, /^repos\[1\]\.name must be a name, .+ got "b\/c"$/],
  [{ ...base(), repos: [{ name: '' }] }, /^repos\[0\]\.name must be a name, .+ got ""$/],
  [{ ...base(), mountedRepos: ['a', 'x/y'] }, /^mountedRepos\[1\] must be a name, .+ got "x\/y"$/],
  [{ ...base(), apiUrl: 'http://127.0.0.1:1' },
   /^Unknown field `apiUrl` on JsTulvFileSystemConfig; the fields are org, apiKey, repos, .+, telemetry$/],
  [{ ...base(), repos: [{ name: 'a', readonly: true }] },
   /^Unknown field `readonly` on JsRepoConfig; .+ on JsTulvFileSystemConfig\.repos$/],
  [{ ...base(), cache: { diskCache: { path: '/tmp/x', maxSize: 1 } } },
   /^Unknown field `maxSize` on JsDiskCacheConfig; .+ on JsCacheConfig\.diskCache on JsTulvFileSystemConfig\.cache$/],
  [{ ...base(), cache: { disk: {} } }, /^Unknown field `disk` on JsCacheConfig; .+ on JsTulvFileSystemConfig\.cache$/],
  [{ ...base(), telemetry: { level: 'debug' } },
   /^Unknown field `level` on JsTelemetryConfig; .+ on JsTulvFileSystemConfig\.telemetry$/],
];

test('configuration that would fail later is refused at once, naming the field', () => {
  for (const [config, message] of refusedTable) {
    const label = JSON.stringify(config);
    assert.throws(() => new TulvFileSystem(config), (e) => {
      assert.strictEqual(e.code, 'InvalidArg', `${label}: ${e.message}`);
      assert.match(e.message, message, label);
      assert.doesNotMatch(e.message, /k1/, 'the key is never shown');
      return true;
    }, label);
  }
  // An unknown field left undefined is as absent as a known one.
  assert.ok(new TulvFileSystem({ ...base(), apiUrl: undefined }) instanceof TulvFileSystem);
});

test('an apiBaseUrl written with a final slash reaches the same service', async () => {
  const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1' });
  try {
    const origin = server.rest.replace(/\/v1$/, '');
    for (const apiBaseUrl of [`${origin}/`, `${origin}/v1/`, `${origin}//`]) {
      const fs = new TulvFileSystem({ ...base(), apiBaseUrl, vcsUrl: `http://${server.grpc}` });
      assert.deepStrictEqual(await fs.readdir('/acme'), ['site'], apiBaseUrl);
    }
  } finally {
    await server.stop();
  }
});

test('a getter that throws while the configuration is read: its exception is what is thrown',
  () => {
    const boom = new Error('boom');
    const throwing = (target, key) => Object.defineProperty(target, key, {
      get() { throw boom; }, enumerable: true,
    });
    const repos = [{ name: 'a' }, null];
    throwing(repos, 1);
    const mounted = ['a', 'b'];
    throwing(mounted, 0);
    const configs = [
      throwing({ apiKey: 'k1', repos: [] }, 'org'),
      { ...base(), repos: [throwing({ name: 'a' }, 'bookmark')] },
      { ...base(), repos },
      { ...base(), mountedRepos: mounted },
      { ...base(), cache: { diskCache: throwing({ path: '/tmp/x' }, 'maxSizeBytes') } },
      throwing(base(), 'telemetry'),
    ];
    for (const config of configs) {
      let thrown;
      try {
        new TulvFileSystem(config);
      } catch (e) {
        thrown = e;
      }
      assert.strictEqual(thrown, boom);
    }
  });

test('the arguments themselves: a non-object configuration and a log callback that is no function',
  () => {
    assert.throws(() => new TulvFileSystem(5), { code: 'ObjectExpected' });
    assert.throws(() => new TulvFileSystem(), { code: 'ObjectExpected' });
    for (const callback of [5, 'log', {}]) {
      assert.throws(() => new TulvFileSystem(base(), callback),
                    { code: 'InvalidArg', message: /^logCallback: expected a function, got / });
    }
  });

test('objects are told apart by type tag: a watcher or a plain object is no TulvFileSystem',
  async () => {
    const r = await runChild(`${loader('tulvfs_test.node')}
      const out = [];
      const watcher = tulvfs.makeWatcher();
      out.push(watcher instanceof tulvfs.TulvFileSystemWatcher);
      for (const v of [watcher, {}, Object.create(tulvfs.TulvFileSystem.prototype)]) {
        try { tulvfs.instanceId(v); out.push('read'); } catch (e) { out.push(e.code); }
      }
      console.log(JSON.stringify(out));`);
    assert.strictEqual(r.code, 0, r.stderr);
    assert.deepStrictEqual(JSON.parse(r.stdout), [true, 'InvalidArg', 'InvalidArg', 'InvalidArg']);
  });

test('accepted configurations construct', () => {
  const accepted = [
    base(),
    { ...base(), mountedRepos: [] },
    { ...base(), mountedRepos: 'all' },
    { ...base(), mountedRepos: ['site', 'site'] },
    { ...base(), repos: [{ name: 'site', bookmark: '' }, { name: 'docs', changeId: goodChangeId, readOnly: true }] },
    { ...base(), cache: {} },
    { ...base(), telemetry: {} },
    { ...base(), telemetry: { logLevel: 'TRACE' } },
    ...[-0, 1.9, 2 ** 64, 1e300].map((v) => ({ ...base(), cache: { diskCache: { path: '/tmp/tulvfs-test-cache', maxSizeBytes: v } } })),
    { ...base(), apiBaseUrl: 'http://127.0.0.1:1/v1', vcsUrl: 'http://127.0.0.1:2' },
    { ...base(), apiBaseUrl: 'http://127.0.0.1:1/v1/' },
  ];
  for (const config of accepted) {
    assert.ok(new TulvFileSystem(config) instanceof TulvFileSystem, JSON.stringify(config));
    assert.ok(new TulvFileSystem(config, null) instanceof TulvFileSystem);
    assert.ok(new TulvFileSystem(config, () => {}) instanceof TulvFileSystem);
  }
});

test('a core that cannot be built throws with code GenericFailure, never InvalidArg', () => {
  const config = { ...base(), cache: { diskCache: { path: '/dev/null/cache' } } };
  for (const callback of [undefined, () => {}]) {
    assert.throws(() => new TulvFileSystem(config, callback), {
      code: 'GenericFailure',
      message: /^system error: cache i\/o error: create \/dev\/null\/cache\/\w+: Not a directory$/,
    });
  }
});

test('instance ids count constructions that get past reading the configuration', async () => {
  const r = await runChild(`${loader('tulvfs_test.node')}
    const { TulvFileSystem, instanceId } = tulvfs;
    const config = { org: 'acme', apiKey: 'k', repos: [] };
    const ids = [];
    ids.push(instanceId(new TulvFileSystem(config)));
    ids.push(instanceId(new TulvFileSystem(config, () => {})));
    try { new TulvFileSystem({ org: 'acme' }); } catch {}                    // reading: no id
    try { new TulvFileSystem({ ...config, mountedRepos: 'x' }); } catch {}  // checks: takes one
    try { new TulvFileSystem(config, 5); } catch {}                         // callback: takes one
    ids.push(instanceId(new TulvFileSystem(config)));
    console.log(JSON.stringify(ids));`);
  assert.strictEqual(r.code, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), [1, 2, 5]);
});

test('the background runtime is built once, by the first construction past the checks', async () => {
  const r = await runChild(`${loader()}
    const fs = require('node:fs');
    const count = () => fs.readdirSync('/proc/self/task').filter((t) => {
        // A thread may end between the listing and the read.
        try { return fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim() === 'tulv-napi-backg'; }
        catch { return false; }
      }).length;
    // Workers name themselves once they run: wait for a count that holds for 100 ms.
    const background = () => {
      let last = -1;
      let same = 0;
      for (let i = 0; i < 250 && same < 5; i++) {
        const n = count();
        same = n === last ? same + 1 : 0;
        last = n;
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
      }
      return last;
    };
    const config = { org: 'acme', apiKey: 'k', repos: [] };
    const counts = [background()];
    try { new tulvfs.TulvFileSystem({ ...config, mountedRepos: 'x' }); } catch {}
    counts.push(background());
    const a = new tulvfs.TulvFileSystem(config);
    counts.push(background());
    const b = new tulvfs.TulvFileSystem(config);
    counts.push(background());
    console.log(JSON.stringify(counts));`);
  assert.strictEqual(r.code, 0, r.stderr);
  const [before, afterFailure, first, second] = JSON.parse(r.stdout);
  assert.strictEqual(before, 0);
  assert.strictEqual(afterFailure, 0);
  assert.ok(first > 0);
  assert.strictEqual(second, first);
});

test('tasks started through an instance spawner run on the background runtime', async () => {
  const r = await runChild(`${loader('tulvfs_test.node')}
    console.log(JSON.stringify([tulvfs.backgroundThreadName(), tulvfs.backgroundThreadName()]));`);
  assert.strictEqual(r.code, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), ['tulv-napi-backg', 'tulv-napi-backg']);
});

test('a script whose instance has a log callback exits when its work is done', async () => {
  const r = await runChild(`${loader()}
    globalThis.fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [] }, () => {});
    setTimeout(() => console.log('done'), 10);`, { timeoutMs: 20000 });
  assert.strictEqual(r.timedOut, false, 'the child had to be killed');
  assert.strictEqual(r.code, 0, r.stderr);
  assert.strictEqual(r.stdout, 'done\n');
});

test('instances are collected and finalised, with and without a log callback', async () => {
  const r = await runChild(`${loader()}
    for (let i = 0; i < 200; i++) {
      // A plain address: the system's trust roots are read per construction and are not what
      // this test is about.
      new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [], vcsUrl: 'http://127.0.0.1:9' },
        i % 2 ? () => {} : null);
    }
    global.gc();
    setTimeout(() => { global.gc(); console.log('ok'); }, 20);`, { args: ['--expose-gc'] });
  assert.strictEqual(r.code, 0, r.stderr);
  assert.strictEqual(r.stdout, 'ok\n');
});
