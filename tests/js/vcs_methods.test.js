'use strict';
// The metadata and version-control methods end to end against tulv-dev-server: their option
// checks (before any request), their results, and the texts of their failures.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

let server;
let fs;

before(async () => {
  server = await startDevServer({ org: 'acme', repos: ['site', 'hist', 'meta'], apiKey: 'k1' });
  fs = new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }, { name: 'hist' }, { name: 'meta' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
});

after(async () => {
  if (server) await server.stop();
});

async function rejectsWith(promise, message, code, what = message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof Error, what);
    assert.strictEqual(e.message, message, what);
    assert.strictEqual(e.code, code, what);
    return true;
  }, what);
}

function throwsWith(fn, message, code, what = message) {
  assert.throws(fn, (e) => {
    if (message instanceof RegExp) assert.match(e.message, message, what);
    else assert.strictEqual(e.message, message, what);
    assert.strictEqual(e.code, code, what);
    return true;
  }, what);
}

async function calls(method) {
  return (await server.command({ cmd: 'calls', method })).calls;
}

const K31 = 'k'.repeat(31);
const K32 = 'k'.repeat(32);

test('option checks reject before any request, even for a repository that does not exist', async () => {
  await server.command({ cmd: 'clear_calls' });
  const table = [
    ['newChange with neither', () => fs.newChange('nope'),
      'specify either bookmark or changeId', 'GenericFailure'],
    ['newChange with both', () => fs.newChange('nope', 'main', K32),
      'bookmark and change_id are mutually exclusive', 'InvalidArg'],
    ['editChange with both, one empty', () => fs.editChange('nope', '', K32),
      'bookmark and change_id are mutually exclusive', 'InvalidArg'],
    ['editChange with neither', () => fs.editChange('nope', null, undefined),
      'specify either bookmark or changeId', 'GenericFailure'],
    ['editChange with 31 letters', () => fs.editChange('nope', null, K31),
      `invalid reverse-hex change ID '${K31}': expected 16 bytes, got 15`, 'InvalidArg'],
    ['newChange with a letter below k', () => fs.newChange('nope', undefined, 'a' + K31),
      `invalid reverse-hex change ID 'a${K31}': invalid character: a`, 'InvalidArg'],
    ['listChanges -1', () => fs.listChanges('nope', -1),
      'limit must be a non-negative finite number, got -1', 'InvalidArg'],
    ['listChanges NaN', () => fs.listChanges('nope', NaN),
      'limit must be a non-negative finite number, got NaN', 'InvalidArg'],
    ['listChanges Infinity', () => fs.listChanges('nope', Infinity),
      'limit must be a non-negative finite number, got inf', 'InvalidArg'],
    ['listChanges -0.5', () => fs.listChanges('nope', -0.5),
      'limit must be a non-negative finite number, got -0.5', 'InvalidArg'],
    ['moveBookmark abc', () => fs.moveBookmark('site', 'main', 'abc'),
      "invalid reverse-hex change ID 'abc': expected 16 bytes, got 1", 'InvalidArg'],
    ['moveBookmark with a letter below k', () => fs.moveBookmark('site', 'main', K31 + 'j'),
      `invalid reverse-hex change ID '${K31}j': invalid character: j`, 'InvalidArg'],
  ];
  for (const [what, call, message, code] of table) await rejectsWith(call(), message, code, what);
  assert.deepStrictEqual(await calls(), [], 'no request reached the service');
});

test('conversions throw at once; option values are the body\'s to reject', async () => {
  throwsWith(() => fs.listChanges('site', '2'), /./, 'NumberExpected');
  throwsWith(() => fs.moveBookmark('site', 'main', 5), /./, 'StringExpected');
  throwsWith(() => fs.newChange(7), /./, 'StringExpected');
  throwsWith(() => fs.setMetadata('/acme/site/a'), 'Failed to get property names of given object',
    'ObjectExpected');
  throwsWith(() => fs.setMetadata('/acme/site/a', { a: 1 }), /./, 'StringExpected');
  throwsWith(() => fs.currentChange.call({}, 'site'),
    'Failed to unwrap exclusive reference of `TulvFileSystem` type from napi value', 'InvalidArg');
  // Left-out options read as absent: a promise, rejected by the body.
  const p = fs.newChange('site');
  assert.ok(p instanceof Promise);
  await rejectsWith(p, 'specify either bookmark or changeId', 'GenericFailure');
});

test('newChange, currentChange, editChange and bookmarks give ids in their text forms', async () => {
  const made = await fs.newChange('site', 'main', undefined, 'a message');
  assert.deepStrictEqual(Object.keys(made), ['changeOid']);
  assert.match(made.changeOid, /^[k-z]{32}$/);
  const current = await fs.currentChange('site');
  assert.strictEqual(current.changeId, made.changeOid);
  assert.match(current.commitOid, /^[0-9a-f]{40}$/);
  const served = await server.command({ cmd: 'get_change', repo: 'site', change: made.changeOid });
  assert.strictEqual(served.commit, current.commitOid);

  await fs.createBookmark('site', 'feature');
  const ref = (await server.command({ cmd: 'calls', method: 'CreateBookmark' })).calls;
  assert.strictEqual(ref.length, 1);
  assert.deepStrictEqual((await fs.listBookmarks('site')).sort(), ['feature', 'main']);

  const other = await server.command({ cmd: 'create_change', repo: 'site' });
  await fs.moveBookmark('site', 'feature', other.change);
  const edited = await fs.editChange('site', 'feature');
  assert.strictEqual(edited.changeOid, other.change);
  assert.strictEqual((await fs.currentChange('site')).changeId, other.change);
});

test('createBookmark sends nothing when the current revision cannot be read', async () => {
  await server.command({ cmd: 'clear_calls' });
  await rejectsWith(fs.createBookmark('nope', 'x'), "repo 'acme/nope' not found", 'GenericFailure');
  assert.deepStrictEqual(await calls('CreateBookmark'), []);
});

test('listChanges bounds the list by its limit', async () => {
  // 55 changes, each the child of the one before.
  let last = await server.command({ cmd: 'get_change', repo: 'hist' });
  for (let i = 1; i < 55; i++) {
    last = await server.command({ cmd: 'create_change', repo: 'hist', parent: last.commit });
  }
  assert.strictEqual((await fs.editChange('hist', null, last.change)).changeOid, last.change);
  const table = [
    [undefined, 50],
    [null, 50],
    [2.9, 2],
    [0.5, 55], // below 1: 0, every change
    [-0, 55],
    [0, 55],
    [1e20, 55],
    [55, 55],
  ];
  for (const [limit, length] of table) {
    const changes = await fs.listChanges('hist', limit);
    assert.strictEqual(changes.length, length, `limit ${Object.is(limit, -0) ? '-0' : limit}`);
    assert.strictEqual(changes[0].changeId, last.change);
    for (const c of changes) {
      assert.deepStrictEqual(Object.keys(c), ['changeId', 'commitOid']);
      assert.match(c.changeId, /^[k-z]{32}$/);
      assert.match(c.commitOid, /^[0-9a-f]{40}$/);
    }
  }
});

test('metadata: reserved names, absent values, and what the service stores', async () => {
  const file = '/acme/meta/f.txt';
  await fs.writeText(file, 'x');

  // Reserved names are refused before the path is looked at.
  for (const [entries, name] of [[{ org: 'x' }, 'org'], [{ a: '1', repo: 'x' }, 'repo']]) {
    for (const path of [file, '/acme/meta/missing']) {
      await rejectsWith(fs.setMetadata(path, entries),
        `invalid argument: '${name}' is a reserved, read-only metadata key`, 'GenericFailure',
        `${name} on ${path}`);
    }
  }
  assert.deepStrictEqual(await fs.getMetadata(file), { org: 'acme', repo: 'meta' });
  // So is an empty name, which the service would refuse only as an error number.
  await server.command({ cmd: 'clear_calls' });
  for (const path of [file, '/acme/meta/missing']) {
    await rejectsWith(fs.setMetadata(path, { a: '1', '': 'x' }),
      'invalid argument: a metadata name must not be empty', 'GenericFailure', `'' on ${path}`);
  }
  assert.deepStrictEqual(await calls('SetXattrs'), []);

  await server.command({ cmd: 'clear_calls' });
  await fs.setMetadata(file, { Org: 'allowed', a: '1', b: '2', c: '3', skipped: undefined });
  await fs.setMetadata(file, { a: null, b: '' });
  const sent = (await calls('SetXattrs')).map((c) => c.requests[0].entries);
  assert.deepStrictEqual(sent[0].map((e) => e.name).sort(), ['Org', 'a', 'b', 'c']);
  assert.deepStrictEqual(sent[1].map((e) => [e.name, 'value' in e]).sort(),
    [['a', false], ['b', false]], 'null and "" are sent without a value');
  assert.deepStrictEqual(await fs.getMetadata(file),
    { org: 'acme', repo: 'meta', Org: 'allowed', c: '3' });
  // A link is followed: its target's metadata is read, and the target's is written.
  await fs.symlink('f.txt', '/acme/meta/link');
  assert.deepStrictEqual(await fs.getMetadata('/acme/meta/link'),
    { org: 'acme', repo: 'meta', Org: 'allowed', c: '3' });
  await server.command({ cmd: 'clear_calls' });
  await fs.setMetadata('/acme/meta/link', { d: '4' });
  assert.deepStrictEqual((await calls('SetXattrs')).map((c) => c.requests[0].path), ['f.txt']);

  // An empty object still resolves the path and sends an empty list.
  await fs.setMetadata(file, {});
  assert.strictEqual((await calls('SetXattrs')).length, 2);
  await rejectsWith(fs.setMetadata('/acme/meta/missing', {}), 'path not found: /acme/meta/missing',
    'GenericFailure');

  await fs.clearMetadata('/acme/meta/link');
  assert.deepStrictEqual(await fs.getMetadata(file), { org: 'acme', repo: 'meta' });
  await rejectsWith(fs.clearMetadata('/acme/meta/missing'), 'path not found: /acme/meta/missing',
    'GenericFailure');

  // A stored value that is not UTF-8 fails the whole read, whatever the other values are.
  await server.command({ cmd: 'set_xattrs', repo: 'meta', path: 'f.txt',
    xattrs: { good: 'text', bad: [0x61, 0xff] } });
  await rejectsWith(fs.getMetadata(file), 'posix errno 5', 'GenericFailure');
});

test('settlements run no code of the page: setters on Object.prototype neither run nor stop other calls', async () => {
  const file = '/acme/meta/settle.txt';
  // A child, since a lost settlement would let the process end with calls never settled.
  const { loader, runChild } = require('./child.js');
  const config = {
    org: 'acme', apiKey: 'k1', repos: [{ name: 'meta' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  };
  const script = `${loader()}
    const fs = new tulvfs.TulvFileSystem(${JSON.stringify(config)});
    const ran = [];
    const file = ${JSON.stringify(file)};
    (async () => {
    await fs.writeText(file, 'x');
    await fs.setMetadata(file, { color: 'red', ['__proto__']: 'kept' });
    for (const name of ['color', 'code', 'then']) {
      Object.defineProperty(Object.prototype, name, {
        configurable: true, get() { return undefined; }, set() { ran.push(name); throw new Error('setter ' + name); },
      });
    }
    const calls = [];
    for (let i = 0; i < 14; i++) {
      calls.push(fs.getMetadata(file), fs.stat('/acme/meta/missing'), fs.exists(file));
    }
    Promise.allSettled(calls).then((outcomes) => {
      const seen = outcomes.map((o) => {
        if (o.status === 'rejected') {
          const d = Object.getOwnPropertyDescriptor(o.reason, 'code');
          return 'rejected ' + (d && d.value) + ': ' + o.reason.message;
        }
        if (typeof o.value !== 'object') return 'resolved ' + o.value;
        const own = Object.getOwnPropertyNames(o.value).sort();
        return 'resolved ' + own.map((k) => k + '=' + Object.getOwnPropertyDescriptor(o.value, k).value).join(',');
      });
      console.log(JSON.stringify({ seen: [...new Set(seen)], count: seen.length, ran }));
    });
    })();`;
  const r = await runChild(script, { timeoutMs: 60000 });
  assert.strictEqual(r.code, 0, r.stderr);
  assert.ok(r.stdout.trim(), `every call settles (stderr: ${r.stderr})`);
  assert.deepStrictEqual(JSON.parse(r.stdout), {
    seen: ['resolved __proto__=kept,color=red,org=acme,repo=meta',
           'rejected GenericFailure: path not found: /acme/meta/missing',
           'resolved true'],
    count: 42,
    ran: [],
  });
});

test('names, messages and metadata the service could not give back are refused before anything is sent', async () => {
  const file = '/acme/meta/sizes.txt';
  await fs.writeText(file, 'x');
  const big = 'b'.repeat(10 * 1024 * 1024);
  const n4097 = 'n'.repeat(4097);
  await server.command({ cmd: 'clear_calls' });
  const table = [
    ['createBookmark', () => fs.createBookmark('site', n4097), 'bookmark name too long: 4097 > 4096'],
    ['createBookmark 10 MiB', () => fs.createBookmark('site', big),
      `bookmark name too long: ${big.length} > 4096`],
    ['moveBookmark', () => fs.moveBookmark('site', n4097, K32), 'bookmark name too long: 4097 > 4096'],
    ['newChange bookmark', () => fs.newChange('site', big),
      `bookmark name too long: ${big.length} > 4096`],
    ['editChange bookmark', () => fs.editChange('site', n4097), 'bookmark name too long: 4097 > 4096'],
    ['newChange message', () => fs.newChange('site', 'main', undefined, 'm'.repeat(16385)),
      'change message too long: 16385 > 16384'],
    ['setMetadata name', () => fs.setMetadata(file, { [n4097]: 'v' }),
      'invalid argument: metadata name too long: 4097 > 4096'],
    ['setMetadata 10 MiB name', () => fs.setMetadata(file, { [big]: 'v' }),
      `invalid argument: metadata name too long: ${big.length} > 4096`],
    ['setMetadata 10 MiB value', () => fs.setMetadata(file, { v: big }),
      `invalid argument: metadata of one path too large: ${big.length + 1} > 1048576 bytes`],
  ];
  for (const [what, call, message] of table) await rejectsWith(call(), message, 'GenericFailure', what);
  for (const method of ['CreateBookmark', 'MoveBookmark', 'CreateChange', 'SetXattrs']) {
    assert.deepStrictEqual(await calls(method), [], method);
  }

  // At the limits, what is stored reads back.
  const n4096 = 'n'.repeat(4096);
  await fs.createBookmark('site', n4096);
  assert.ok((await fs.listBookmarks('site')).includes(n4096));
  await fs.setMetadata(file, { [n4096]: 'v' });
  // A path's metadata adds up over calls; a replaced entry counts with its new value only.
  const part = 'p'.repeat(600 * 1024);
  await fs.setMetadata(file, { one: part });
  await rejectsWith(fs.setMetadata(file, { two: part }),
    `invalid argument: metadata of one path too large: ${2 * (3 + part.length) + 4097} > 1048576 bytes`,
    'GenericFailure');
  await fs.setMetadata(file, { one: part + 'x' });
  const read = await fs.getMetadata(file);
  assert.strictEqual(read.one.length, part.length + 1);
  assert.strictEqual(read[n4096], 'v');
  assert.ok(!('two' in read));
});
