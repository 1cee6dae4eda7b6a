'use strict';
// The file and query methods end to end: a TulvFileSystem over tulv-dev-server, whose repository
// "docs" is seeded from a folder of files, binary ones and symbolic links included.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const R = '/acme/docs';
const SEED = {
  'a.txt': 'hi',
  'empty.txt': '',
  'nul.txt': 'a\0b',
  'bom.txt': Buffer.from([0xef, 0xbb, 0xbf, 0x61]),
  'ff.bin': Buffer.from([0xff]),
  'incomplete.bin': Buffer.from([0x61, 0xe2, 0x82]),
  'e282_41.bin': Buffer.from([0xe2, 0x82, 0x41]),
  'surrogate.bin': Buffer.from([0xed, 0xa0, 0x80]),
  'e-acute.txt': 'é',
  'zero.bin': Buffer.from([0x00]),
  'two.bin': Buffer.from([0x01, 0x02]),
  'ab01.bin': Buffer.from([0xab, 0x01]),
  'sub/dir/c.txt': 'deep',
  'w/rt.txt': 'round trip',
  'w/keep.txt': 'kept',
  'w/append.txt': 'start',
  'w/bytes.txt': 'bytes',
  'w/mode.txt': 'mode',
};
const LINKS = {
  'to-a': 'a.txt',
  'to-dir': 'sub/dir',
  'dangling': 'missing-target',
  'self': 'self',
  'sub/up': '../a.txt',
  'to-sub': 'sub',
};

let server;
let fs;

before(async () => {
  server = await startDevServer({
    org: 'acme', repos: ['docs'], apiKey: 'k1',
    seedFiles: { ...SEED, 'run.sh': 'echo\n' }, seedLinks: LINKS, seedModes: { 'run.sh': 0o755 },
  });
  fs = new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'docs' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
  // An empty directory.
  await fs.mkdir(`${R}/made`);
});

after(async () => {
  if (server) await server.stop();
});

async function rejectsWith(promise, message, code = 'GenericFailure', what = message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof Error, what);
    assert.strictEqual(e.message, message, what);
    assert.strictEqual(e.code, code, what);
    assert.ok(!('cause' in e), what);
    return true;
  }, what);
}

test('readText decodes by every encoding, with the exact errors', async () => {
  // Each row: file, encoding, the text or { error }.
  const table = [
    ['a.txt', undefined, 'hi'],
    ['a.txt', null, 'hi'],
    ['a.txt', 'utf-8', 'hi'],
    ['bom.txt', 'utf8', '\ufeffa'],
    ['nul.txt', undefined, 'a\0b'],
    ['empty.txt', undefined, ''],
    ['empty.txt', 'base64', ''],
    ['empty.txt', 'hex', ''],
    ['ff.bin', undefined, { error: 'invalid utf-8 sequence of 1 bytes from index 0' }],
    ['ff.bin', null, { error: 'invalid utf-8 sequence of 1 bytes from index 0' }],
    ['ff.bin', 'ascii', { error: 'invalid ascii: invalid utf-8 sequence of 1 bytes from index 0' }],
    ['ff.bin', 'latin1', '\u00ff'],
    ['ff.bin', 'hex', 'ff'],
    ['ff.bin', 'base64', '/w=='],
    ['incomplete.bin', 'utf8', { error: 'incomplete utf-8 byte sequence from index 1' }],
    ['e282_41.bin', 'utf8', { error: 'invalid utf-8 sequence of 2 bytes from index 0' }],
    ['surrogate.bin', 'utf8', { error: 'invalid utf-8 sequence of 1 bytes from index 0' }],
    ['e-acute.txt', 'utf8', 'é'],
    ['e-acute.txt', 'ascii', { error: 'invalid ascii: string contains non-ASCII characters' }],
    ['e-acute.txt', 'latin1', '\u00c3\u00a9'],
    ['e-acute.txt', 'binary', '\u00c3\u00a9'],
    ['zero.bin', 'base64', 'AA=='],
    ['zero.bin', 'hex', '00'],
    ['zero.bin', 'utf8', '\0'],
    ['two.bin', 'base64', 'AQI='],
    ['ab01.bin', 'hex', 'ab01'],
    ['a.txt', 'ascii', 'hi'],
  ];
  for (const [file, encoding, expected] of table) {
    const what = `${file} as ${encoding}`;
    const p = fs.readText(`${R}/${file}`, encoding);
    if (typeof expected === 'string') {
      assert.strictEqual(await p, expected, what);
    } else {
      await rejectsWith(p, expected.error, 'GenericFailure', what);
    }
  }
});

test('an unsupported encoding fails before the path is looked at', async () => {
  for (const name of ['UTF8', '', 'utf-16', 'hex ', 'Base64']) {
    const message = `unsupported encoding: '${name}'`;
    await rejectsWith(fs.readText(`${R}/no/such/file`, name), message);
    await rejectsWith(fs.readText('relative', name), message);
    await rejectsWith(fs.writeText(`${R}/w/not-made.txt`, 'x', name), message);
    await rejectsWith(fs.appendText(`${R}/w/keep.txt`, 'x', name), message);
  }
  assert.strictEqual(await fs.exists(`${R}/w/not-made.txt`), false);
  assert.strictEqual(await fs.readText(`${R}/w/keep.txt`), 'kept');
});

test('a write in every encoding reads back equal', async () => {
  // Each row: encoding, text written, bytes stored, text read back with the same encoding.
  const table = [
    [undefined, 'héllo €', Buffer.from('héllo €'), 'héllo €'],
    ['utf8', 'a\0b', Buffer.from('a\0b'), 'a\0b'],
    ['utf-8', '', Buffer.alloc(0), ''],
    ['ascii', 'plain', Buffer.from('plain'), 'plain'],
    ['latin1', 'é', Buffer.from([0xe9]), 'é'],
    ['binary', 'ÿ\u0080', Buffer.from([0xff, 0x80]), 'ÿ\u0080'],
    ['base64', 'aGk=', Buffer.from('hi'), 'aGk='],
    ['base64', '', Buffer.alloc(0), ''],
    ['hex', 'ABcd', Buffer.from([0xab, 0xcd]), 'abcd'],
    ['hex', '', Buffer.alloc(0), ''],
  ];
  const file = `${R}/w/rt.txt`;
  for (const [encoding, text, bytes, back] of table) {
    const what = `${encoding}: ${JSON.stringify(text)}`;
    assert.strictEqual(await fs.writeText(file, text, encoding), undefined, what);
    assert.deepStrictEqual(await fs.readBytes(file), bytes, what);
    assert.strictEqual(await fs.readText(file, encoding), back, what);
  }
  // Bytes read with "base64", "hex" or "latin1" and written back with it are the same bytes.
  const all = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
  await fs.writeBytes(file, all);
  for (const encoding of ['base64', 'hex', 'latin1', 'binary']) {
    const text = await fs.readText(file, encoding);
    await fs.writeText(file, text, encoding);
    assert.deepStrictEqual(await fs.readBytes(file), all, encoding);
  }
});

test('text the encoding cannot carry is refused and the file is left as it was', async () => {
  const file = `${R}/w/keep.txt`;
  const table = [
    ['hex', 'abc', 'invalid hex: invalid hex string'],
    ['hex', '0g', 'invalid hex: invalid hex string'],
    ['base64', 'aGk', 'invalid base64: invalid base64 string'],
    ['base64', 'aGl=', 'invalid base64: invalid base64 string'],
    ['base64', 'aGk=\n', 'invalid base64: invalid base64 string'],
    ['base64', 'aG k=', 'invalid base64: invalid base64 string'],
    ['latin1', '€', 'invalid latin1: string contains characters outside Latin-1 range'],
    ['binary', 'Ā', 'invalid latin1: string contains characters outside Latin-1 range'],
    ['ascii', 'é', 'invalid ascii: string contains non-ASCII characters'],
  ];
  for (const [encoding, text, message] of table) {
    await rejectsWith(fs.writeText(file, text, encoding), message, 'GenericFailure', encoding);
    await rejectsWith(fs.appendText(file, text, encoding), message, 'GenericFailure', encoding);
  }
  assert.strictEqual(await fs.readText(file), 'kept');
});

test('readBytes, appends and empty writes', async () => {
  const empty = await fs.readBytes(`${R}/empty.txt`);
  assert.ok(Buffer.isBuffer(empty));
  assert.strictEqual(empty.length, 0);
  assert.deepStrictEqual(await fs.readBytes(`${R}/ff.bin`), Buffer.from([0xff]));

  const file = `${R}/w/append.txt`;
  assert.strictEqual(await fs.appendText(file, '+text'), undefined);
  assert.strictEqual(await fs.appendBytes(file, Buffer.from([0x2b, 0x62])), undefined);
  assert.strictEqual(await fs.appendText(file, ''), undefined);
  assert.strictEqual(await fs.appendBytes(file, Buffer.alloc(0)), undefined);
  assert.strictEqual(await fs.readText(file), 'start+text+b');
  // Appending through a link appends to its target.
  await fs.writeText(`${R}/w/bytes.txt`, '');
  assert.deepStrictEqual(await fs.readBytes(`${R}/w/bytes.txt`), Buffer.alloc(0));
  await fs.writeBytes(`${R}/w/bytes.txt`, Buffer.from('x'));
  await fs.writeBytes(`${R}/w/bytes.txt`, new Uint8Array(0));
  assert.strictEqual(await fs.readText(`${R}/w/bytes.txt`), '');

  await rejectsWith(fs.readText(`${R}/sub`), `path is a directory: ${R}/sub`);
  await rejectsWith(fs.readBytes(`${R}/missing`), `path not found: ${R}/missing`);
  await rejectsWith(fs.writeText(`${R}/sub/dir`, 'x'), `path is a directory: ${R}/sub/dir`);
  await rejectsWith(fs.appendBytes(`${R}/sub`, Buffer.from('x')), `path is a directory: ${R}/sub`);
  await rejectsWith(fs.readText('acme/docs/a.txt'), "invalid argument: path must be absolute, got 'acme/docs/a.txt'");
});

test('a Buffer changed or transferred right after writeBytes returns does not change what is written', async () => {
  const file = `${R}/w/bytes.txt`;
  const changed = Buffer.from('original content');
  const p1 = fs.writeBytes(file, changed);
  changed.fill(0x78);
  await p1;
  assert.strictEqual(await fs.readText(file), 'original content');

  const ab = new ArrayBuffer(8);
  const view = Buffer.from(ab);
  view.write('detached');
  const p2 = fs.appendBytes(file, view);
  structuredClone(ab, { transfer: [ab] });
  assert.strictEqual(view.length, 0);
  await p2;
  assert.strictEqual(await fs.readText(file), 'original contentdetached');
});

test('ten MiB written as bytes read back whole, as bytes and as text', async () => {
  const big = Buffer.alloc(10 * 1024 * 1024);
  for (let i = 0; i < big.length; i += 4096) big.writeUInt32LE((i * 2654435761) >>> 0, i);
  await fs.writeBytes(`${R}/w/big.bin`, big);
  const back = await fs.readBytes(`${R}/w/big.bin`);
  assert.strictEqual(back.length, big.length);
  assert.ok(back.equals(big));
  assert.strictEqual(await fs.readText(`${R}/w/big.bin`, 'base64'), big.toString('base64'));
  assert.strictEqual((await fs.stat(`${R}/w/big.bin`)).size, big.length);
});

test('exists is true for what resolves and false on any error', async () => {
  const table = [
    ['/', true], ['/acme', true], [R, true], [`${R}/a.txt`, true], [`${R}/sub/dir/`, true],
    [`${R}/sub/../a.txt`, true], [`//acme///docs/./a.txt`, true],
    [`${R}/missing`, false], ['acme/docs', false], ['', false], ['/..', false],
    [`${R}/a.txt/x`, false], ['/other-org', false],
  ];
  for (const [p, expected] of table) assert.strictEqual(await fs.exists(p), expected, p);
});

test('stat and lstat give FileStats with only the permission bits', async () => {
  const keys = ['isFile', 'isDirectory', 'isSymbolicLink', 'mode', 'size', 'mtime'];
  const before = Date.now();
  // Each row: method, path, the expected subset.
  const table = [
    ['stat', `${R}/a.txt`, { isFile: true, isDirectory: false, isSymbolicLink: false, mode: 0o644, size: 2 }],
    ['stat', `${R}/run.sh`, { isFile: true, mode: 0o755, size: 5 }],
    ['stat', `${R}/empty.txt`, { isFile: true, size: 0 }],
    ['stat', `${R}/sub`, { isFile: false, isDirectory: true, isSymbolicLink: false, mode: 0o755 }],
    ['stat', '/', { isDirectory: true }],
    ['lstat', `${R}/sub/dir/c.txt`, { isFile: true, mode: 0o644, size: 4 }],
    ['lstat', `${R}/dangling`, { isSymbolicLink: true, isFile: false, isDirectory: false }],
    ['lstat', `${R}/to-a`, { isSymbolicLink: true, size: 5 }],
  ];
  for (const [method, p, expected] of table) {
    const stats = await fs[method](p);
    assert.deepStrictEqual(Object.keys(stats), keys, p);
    for (const [k, v] of Object.entries(expected)) assert.strictEqual(stats[k], v, `${p} ${k}`);
    assert.strictEqual([stats.isFile, stats.isDirectory, stats.isSymbolicLink].filter(Boolean).length, 1);
    assert.ok(stats.mode <= 0o7777, `${p} mode ${stats.mode.toString(8)}`);
    assert.ok(Number.isFinite(stats.mtime) && stats.mtime >= 0 && stats.mtime <= before + 60000, p);
  }
  const stats = await fs.stat(`${R}/a.txt`);
  stats.mode = 1;
  delete stats.size;
  assert.deepStrictEqual(Object.keys(stats), ['isFile', 'isDirectory', 'isSymbolicLink', 'mode', 'mtime']);
  await rejectsWith(fs.stat(`${R}/missing`), `path not found: ${R}/missing`);
  await rejectsWith(fs.stat('/..'), 'invalid argument: cannot navigate above root directory');
  // Extra arguments are ignored.
  assert.deepStrictEqual(await fs.stat(`${R}/a.txt`, 1, 2), await fs.stat(`${R}/a.txt`));
});

test('FileStats and DirEntry are plain objects of data properties, whatever Object.prototype holds', async () => {
  const seen = [];
  const names = ['name', 'isFile', 'isDirectory', 'isSymbolicLink', 'mode', 'size', 'mtime'];
  for (const n of names) {
    Object.defineProperty(Object.prototype, n, { configurable: true, set() { seen.push(n); } });
  }
  let results;
  try {
    results = [await fs.stat(`${R}/a.txt`), await fs.lstat(`${R}/to-a`),
               ...(await fs.readdirWithFileTypes(`${R}/sub`))];
  } finally {
    for (const n of names) delete Object.prototype[n];
  }
  assert.deepStrictEqual(seen, []);
  for (const r of results) {
    assert.strictEqual(Object.getPrototypeOf(r), Object.prototype);
    for (const [k, d] of Object.entries(Object.getOwnPropertyDescriptors(r))) {
      assert.deepStrictEqual({ ...d, value: undefined },
                             { value: undefined, writable: true, enumerable: true, configurable: true }, k);
    }
  }
  assert.deepStrictEqual(results[0], { isFile: true, isDirectory: false, isSymbolicLink: false, mode: 0o644,
                                       size: 2, mtime: results[0].mtime });
  assert.deepStrictEqual(Object.keys(results[2]), ['name', 'isFile', 'isDirectory', 'isSymbolicLink']);
});

test('stat follows links; a dangling link rejects with its missing target', async () => {
  assert.strictEqual((await fs.stat(`${R}/to-a`)).isFile, true);
  assert.strictEqual((await fs.stat(`${R}/to-dir`)).isDirectory, true);
  // The text is the path being walked once the link's target was spliced in, the target as a
  // name (no "/" after it).
  await rejectsWith(fs.stat(`${R}/dangling`), `path not found: ${R}/missing-target`);
  await rejectsWith(fs.readText(`${R}/dangling`), `path not found: ${R}/missing-target`);
  await rejectsWith(fs.stat(`${R}/self`), `symlink loop resolving ${R}/self`);
  assert.strictEqual(await fs.exists(`${R}/dangling`), false);
  assert.strictEqual(await fs.exists(`${R}/self`), false);
});

test('readdir and readdirWithFileTypes list what the inode layer lists', async () => {
  assert.deepStrictEqual(await fs.readdir('/'), ['acme']);
  assert.deepStrictEqual(await fs.readdir('/acme'), ['docs']);
  const names = await fs.readdir(R);
  const expected = ['a.txt', 'empty.txt', 'nul.txt', 'bom.txt', 'ff.bin', 'incomplete.bin',
    'e282_41.bin', 'surrogate.bin', 'e-acute.txt', 'zero.bin', 'two.bin', 'ab01.bin', 'sub', 'w',
    'run.sh', 'to-a', 'to-dir', 'dangling', 'self', 'to-sub', 'made'];
  assert.deepStrictEqual([...names].sort(), expected.sort());
  assert.ok(!names.includes('.') && !names.includes('..'));

  const typed = await fs.readdirWithFileTypes(R);
  assert.deepStrictEqual(typed.map((e) => e.name), names);
  const byName = Object.fromEntries(typed.map((e) => [e.name, e]));
  assert.deepStrictEqual(Object.keys(byName['a.txt']), ['name', 'isFile', 'isDirectory', 'isSymbolicLink']);
  assert.deepStrictEqual(byName['a.txt'], { name: 'a.txt', isFile: true, isDirectory: false, isSymbolicLink: false });
  assert.deepStrictEqual(byName.sub, { name: 'sub', isFile: false, isDirectory: true, isSymbolicLink: false });
  assert.deepStrictEqual(byName['to-dir'], { name: 'to-dir', isFile: false, isDirectory: false, isSymbolicLink: true });

  assert.deepStrictEqual(await fs.readdir(`${R}/sub/dir`), ['c.txt']);
  assert.deepStrictEqual(await fs.readdirWithFileTypes(`${R}/sub/./dir/`),
                         [{ name: 'c.txt', isFile: true, isDirectory: false, isSymbolicLink: false }]);
  await rejectsWith(fs.readdir(`${R}/./sub/../a.txt`), `path is not a directory: ${R}/./sub/../a.txt`);
  await rejectsWith(fs.readdirWithFileTypes(`${R}/a.txt`), `path is not a directory: ${R}/a.txt`);
  await rejectsWith(fs.readdir(`${R}/nope`), `path not found: ${R}/nope`);
});

test('listings are made alike whatever a program puts later on String.prototype, Array and Reflect', async () => {
  const names = ['é.txt', '日本語.md', 'plain', 'with space'];
  for (const n of names) await fs.writeText(`${R}/names/${n}`, n);
  const dirs = [R, `${R}/names`];
  const before = [];
  for (const d of dirs) before.push(await fs.readdir(d), await fs.readdirWithFileTypes(d));
  assert.deepStrictEqual([...before[2]].sort(), [...names].sort());
  assert.deepStrictEqual(before[3].map((e) => e.name), before[2]);
  const saved = { split: String.prototype.split, apply: Reflect.apply, of: Array.of };
  const seen = [];
  String.prototype.split = function split() { seen.push('split'); return []; };
  Reflect.apply = function apply() { seen.push('apply'); return []; };
  Array.of = function of() { seen.push('of'); return []; };
  // An index the listing of R has and no array of this test reaches.
  Object.defineProperty(Array.prototype, '12', { configurable: true, set() { seen.push('setter'); } });
  const after = [];
  try {
    // Read twice more: a listing read again is copied from the array kept for it.
    for (let i = 0; i < 2; i++) {
      for (const d of dirs) after.push(await fs.readdir(d), await fs.readdirWithFileTypes(d));
    }
  } finally {
    String.prototype.split = saved.split;
    Reflect.apply = saved.apply;
    Array.of = saved.of;
    delete Array.prototype[12];
  }
  assert.deepStrictEqual(seen, []);
  assert.deepStrictEqual(after, [...before, ...before]);
});

test('each readdir resolves with an array of its own, however often the listing is read', async () => {
  const first = await fs.readdir(R);
  const lists = [];
  for (let i = 0; i < 4; i++) {
    const list = await fs.readdir(R);
    assert.deepStrictEqual(list, first);
    lists.push(list);
    list.reverse();
    list.push('added');
    list[0] = 'changed';
    // The entries are made from a copy of the names kept for the listing, never the kept array.
    const typed = await fs.readdirWithFileTypes(R);
    assert.deepStrictEqual(typed.map((e) => e.name), first);
    typed[1] = 'changed';
  }
  assert.strictEqual(new Set(lists).size, lists.length);
  assert.deepStrictEqual(await fs.readdir(R), first);
});

test('readdir of a link to a directory and of an empty directory', async () => {
  assert.deepStrictEqual(await fs.readdir(`${R}/to-dir`), ['c.txt']);
  assert.deepStrictEqual(await fs.readdir(`${R}/made`), []);
  assert.deepStrictEqual(await fs.readdirWithFileTypes(`${R}/made`), []);
});

test('realpath gives the canonical path', async () => {
  const table = [
    ['/', '/'],
    [`${R}/sub/../a.txt`, `${R}/a.txt`],
    [`//acme///docs/./sub/`, `${R}/sub`],
    ['/acme/..', '/'],
  ];
  for (const [p, expected] of table) assert.strictEqual(await fs.realpath(p), expected, p);
  await rejectsWith(fs.realpath(`${R}/missing/x`), `path not found: ${R}/missing/x`);
  await rejectsWith(fs.realpath('a/b'), "invalid argument: path must be absolute, got 'a/b'");
});

test('readlink returns the target as stored; realpath follows every link', async () => {
  const table = [['to-a', 'a.txt'], ['to-dir', 'sub/dir'], ['dangling', 'missing-target'],
    ['sub/up', '../a.txt']];
  for (const [link, target] of table) assert.strictEqual(await fs.readlink(`${R}/${link}`), target);
  // Earlier links are followed, the last one is not.
  assert.strictEqual(await fs.readlink(`${R}/to-sub/up`), '../a.txt');
  assert.strictEqual(await fs.realpath(`${R}/to-sub/up`), `${R}/a.txt`);
  await rejectsWith(fs.readlink(`${R}/a.txt`), 'invalid argument: not a symlink');
  await rejectsWith(fs.readlink(`${R}/sub`), 'invalid argument: not a symlink');
  assert.strictEqual(await fs.realpath(`${R}/to-dir`), `${R}/sub/dir`);
  assert.strictEqual(await fs.realpath(`${R}/to-dir/c.txt`), `${R}/sub/dir/c.txt`);
  assert.strictEqual(await fs.realpath(`${R}/sub/up`), `${R}/a.txt`);
});

test('chmod keeps or sets the execute bits of a file and leaves directories alone', async () => {
  const file = `${R}/w/mode.txt`;
  const table = [[0o100755, 0o755], [0o644, 0o644], [0o1, 0o755], [0, 0o644], [0o755, 0o755],
    [0o100644, 0o644]];
  for (const [mode, expected] of table) {
    assert.strictEqual(await fs.chmod(file, mode), undefined);
    assert.strictEqual((await fs.lstat(file)).mode, expected, mode.toString(8));
  }
  await fs.chmod(`${R}/sub`, 0o700);
  assert.strictEqual((await fs.stat(`${R}/sub`)).mode, 0o755);
  await rejectsWith(fs.chmod('/', 0o755), 'inode 1 is not a repo child');
  await rejectsWith(fs.chmod(`${R}/missing`, 0o755), `path not found: ${R}/missing`);
});

test('chmod refuses a mode that is no 32-bit unsigned integer, before the path, and changes nothing', async () => {
  const file = `${R}/w/mode.txt`;
  await fs.chmod(file, 0o644);
  // Each of these, reduced to 32 bits, would have passed for a mode: -1 as every bit set.
  const refused = [[-1, '-1'], [NaN, 'NaN'], [Infinity, 'inf'], [-Infinity, '-inf'], [1.5, '1.5'],
    [0o755 + 0.5, '493.5'], [2 ** 32, '4294967296'], [2 ** 32 + 0o755, '4294967789'], [-0o755, '-493']];
  for (const [mode, shown] of refused) {
    for (const path of [file, `${R}/missing`]) {
      await rejectsWith(fs.chmod(path, mode), `mode must be a non-negative 32-bit integer, got ${shown}`,
                        'InvalidArg', `${path} ${shown}`);
    }
  }
  assert.strictEqual((await fs.stat(file)).mode, 0o644);
  // Negative zero is zero; the largest 32-bit value has execute bits.
  await fs.chmod(file, -0);
  assert.strictEqual((await fs.stat(file)).mode, 0o644);
  await fs.chmod(file, 2 ** 32 - 1);
  assert.strictEqual((await fs.stat(file)).mode, 0o755);
  await fs.chmod(file, 0o644);
  // Another type than a number still throws at once.
  assert.throws(() => fs.chmod(file, '755'),
                { code: 'NumberExpected', message: 'mode: expected a number such as 0o644, got a string' });
});

test('utimes checks its times and the path and changes no time', async () => {
  const file = `${R}/a.txt`;
  const { mtime } = await fs.stat(file);
  assert.strictEqual(await fs.utimes(file, 0, 1.5), undefined);
  assert.strictEqual(await fs.utimes(file, -0, -0), undefined);
  // The latest time a time point holds lies in the year 2262.
  assert.strictEqual(await fs.utimes(file, Date.now(), 9.2e12), undefined);
  assert.strictEqual((await fs.stat(file)).mtime, mtime);
  await rejectsWith(fs.utimes(file, 0, 1e15),
                    'invalid epoch_millis 1000000000000000: cannot convert float seconds to Duration: value is either too big or NaN',
                    'InvalidArg');
  await rejectsWith(fs.utimes(`${R}/missing`, 0, 0), `path not found: ${R}/missing`);
  await assert.rejects(fs.utimes(R, 0, 0), { code: 'GenericFailure', message: /^inode \d+ is not a repo child$/ });
});

test('link is refused for any two paths', async () => {
  for (const [a, b] of [[`${R}/a.txt`, `${R}/b.txt`], ['x', 'y'], ['', '']]) {
    await rejectsWith(fs.link(a, b), "'hard links' is not supported");
  }
});

test('mkdir makes one directory, or with the flag the missing chain', async () => {
  await rejectsWith(fs.mkdir(`${R}/made`), `path already exists: ${R}/made`);
  await rejectsWith(fs.mkdir(`${R}/a.txt`, false), `path already exists: ${R}/a.txt`);
  assert.strictEqual(await fs.mkdir(`${R}/made`, true), undefined);
  await rejectsWith(fs.mkdir(`${R}/x1/y1`), `path not found: ${R}/x1`);
  assert.strictEqual(await fs.mkdir(`${R}/x1/y1/z1`, true), undefined);
  assert.strictEqual((await fs.stat(`${R}/x1/y1/z1`)).mode, 0o755);
});

test('writes make missing files and directories; symlink stores its target unchanged', async () => {
  await fs.writeText(`${R}/new/deep/f.txt`, 'made');
  assert.strictEqual(await fs.readText(`${R}/new/deep/f.txt`), 'made');
  assert.strictEqual((await fs.stat(`${R}/new/deep`)).mode, 0o755);
  assert.strictEqual((await fs.stat(`${R}/new/deep/f.txt`)).mode, 0o644);
  await fs.appendBytes(`${R}/new2/g.bin`, Buffer.from([1, 2]));
  assert.deepStrictEqual(await fs.readBytes(`${R}/new2/g.bin`), Buffer.from([1, 2]));
  await fs.writeText(`${R}/new/empty.txt`, '');
  assert.strictEqual((await fs.stat(`${R}/new/empty.txt`)).size, 0);
  await fs.appendText(`${R}/new/empty2.txt`, '');
  assert.strictEqual(await fs.exists(`${R}/new/empty2.txt`), true);

  const long = 'x'.repeat(4096);
  assert.strictEqual(await fs.symlink(long, `${R}/long-link`), undefined);
  assert.strictEqual(await fs.readlink(`${R}/long-link`), long);
  await rejectsWith(fs.symlink(`${long}x`, `${R}/too-long`), 'name too long: 4097 > 4096');
  await rejectsWith(fs.symlink('é'.repeat(2048) + 'x', `${R}/too-long`), 'name too long: 4097 > 4096');
  assert.strictEqual(await fs.exists(`${R}/too-long`), false);
  await fs.symlink('../nowhere', `${R}/new/rel`);
  assert.strictEqual(await fs.readlink(`${R}/new/rel`), '../nowhere');
  await fs.symlink('', `${R}/new/empty-target`);
  assert.strictEqual((await fs.lstat(`${R}/new/empty-target`)).isSymbolicLink, true);
  await rejectsWith(fs.symlink('a.txt', '/'), 'invalid argument: path has no parent directory');

  await fs.chmod(`${R}/to-a`, 0o755);
  assert.strictEqual((await fs.stat(`${R}/a.txt`)).mode, 0o755);
  assert.strictEqual((await fs.lstat(`${R}/to-a`)).isSymbolicLink, true);
  await fs.chmod(`${R}/a.txt`, 0o644);
});

test("the events of a body's inode operations reach the instance's log callback", async () => {
  const records = [];
  const logged = new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'docs' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`, telemetry: { logLevel: 'debug' },
  }, (r) => records.push(r));
  await rejectsWith(logged.stat(`${R}/not-here`), `path not found: ${R}/not-here`);
  // Records travel on their own queue; wait until the failed lookup's has arrived.
  const deadline = Date.now() + 5000;
  const isLookupError = (r) => r.target === 'tulvfs_core::tulv_ll' &&
    typeof r.fields.error === 'string' && r.fields.error.includes('not-here');
  while (!records.some(isLookupError) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.ok(records.some(isLookupError), JSON.stringify(records));
});
