'use strict';
// The limits every path method shares: a name of more than 4096 bytes and a path of more than 256
// names are refused before anything is looked up or sent, and the instance goes on working.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const R = '/acme/site';
let server;
let fs;

before(async () => {
  server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1',
                                  seedFiles: { 'a.txt': 'a' } });
  fs = new TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
                            apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}` });
});

after(async () => {
  if (server) await server.stop();
});

// A path below the repository holding `names` names in all (the organisation and repository
// count).
const deep = (names, last = 'f') => `${R}/${'d/'.repeat(names - 3)}${last}`;
const tooLong = (bytes) => `name too long: ${bytes} > 4096`;
const tooDeep = (names) => `invalid argument: path too deep: ${names} > 256 names`;

test('a name longer than 4096 bytes is refused by every method, and nothing is sent', async () => {
  const long = 'n'.repeat(4097);
  // Two-byte characters: bytes are counted, not characters.
  const wide = '\u00e9'.repeat(2049);
  const huge = 'x'.repeat(5 * 2 ** 20);
  const cases = [
    ['writeText', () => fs.writeText(`${R}/${long}`, 'x'), 4097],
    ['writeText (5 MiB name)', () => fs.writeText(`${R}/${huge}`, 'x'), 5 * 2 ** 20],
    ['writeBytes', () => fs.writeBytes(`${R}/${wide}`, Buffer.from('x')), 4098],
    ['appendText', () => fs.appendText(`${R}/${long}/x`, 'x'), 4097],
    ['mkdir', () => fs.mkdir(`${R}/${long}`), 4097],
    ['mkdir recursive', () => fs.mkdir(`${R}/${long}/a/b`, true), 4097],
    ['stat', () => fs.stat(`${R}/${long}`), 4097],
    ['readText', () => fs.readText(`${R}/${huge}`), 5 * 2 ** 20],
    ['readdir', () => fs.readdir(`${R}/${long}`), 4097],
    ['rm', () => fs.rm(`${R}/${long}`, true, true), 4097],
    ['mv', () => fs.mv(`${R}/a.txt`, `${R}/${long}`), 4097],
    ['cp', () => fs.cp(`${R}/a.txt`, `${R}/${long}`), 4097],
    ['symlink', () => fs.symlink('a.txt', `${R}/${long}`), 4097],
  ];
  const before = (await server.command({ cmd: 'counters', method: 'ApplyOps' })).calls;
  for (const [name, call, bytes] of cases) {
    await assert.rejects(call(), (e) => {
      assert.strictEqual(e.message, tooLong(bytes), name);
      return true;
    }, name);
  }
  assert.strictEqual((await server.command({ cmd: 'counters', method: 'ApplyOps' })).calls, before);
  // A name of exactly 4096 bytes is one like any other, and the repository lists as before.
  const max = 'm'.repeat(4096);
  await fs.writeText(`${R}/${max}`, 'at the limit');
  assert.strictEqual(await fs.readText(`${R}/${max}`), 'at the limit');
  assert.deepStrictEqual((await fs.readdir(R)).sort(), ['a.txt', max].sort());
  await fs.rm(`${R}/${max}`);
});

test('a path of more than 256 names is refused by every method alike', async () => {
  // At the limit a path is walked as any other (and its first missing name reported); one name
  // more is refused before any lookup.
  const missing = `path not found: ${deep(256)}`;
  const cases = [
    ['stat', () => fs.stat(deep(256)), missing, () => fs.stat(deep(257)), tooDeep(257)],
    ['readText', () => fs.readText(deep(256)), missing, () => fs.readText(deep(300)), tooDeep(300)],
    ['mkdir recursive', null, null, () => fs.mkdir(deep(400), true), tooDeep(400)],
    ['writeText', null, null, () => fs.writeText(deep(257), 'x'), tooDeep(257)],
    ['mv', null, null, () => fs.mv(`${R}/a.txt`, deep(257)), tooDeep(257)],
    ['cp', null, null, () => fs.cp(`${R}/a.txt`, deep(257)), tooDeep(257)],
    ['symlink', null, null, () => fs.symlink('x', deep(257)), tooDeep(257)],
    ['rm', null, null, () => fs.rm(deep(257), true), tooDeep(257)],
  ];
  for (const [name, atLimit, atLimitMessage, beyond, beyondMessage] of cases) {
    for (const [call, message] of [[atLimit, atLimitMessage], [beyond, beyondMessage]]) {
      if (!call) continue;
      await assert.rejects(call(), (e) => {
        assert.strictEqual(e.message, message, name);
        return true;
      }, name);
    }
  }
  // A deep directory made one level at a time is as usable as any, up to the limit.
  await fs.mkdir(deep(20, 'd'), true);
  await fs.writeText(deep(20), 'twenty');
  assert.strictEqual(await fs.readText(deep(20)), 'twenty');
  // ".." is applied first: a long text that comes back up is within the limit.
  assert.strictEqual(await fs.readText(`${deep(300, '')}${'../'.repeat(297)}a.txt`), 'a');
  assert.strictEqual(await fs.exists(deep(257)), false);
  await fs.rm(`${R}/d`, true);
  assert.deepStrictEqual(await fs.readdir(R), ['a.txt']);
});
