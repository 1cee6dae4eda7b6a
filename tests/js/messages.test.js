'use strict';
// What a user reads when a call fails: the argument or path named, the real cause said, and no
// word of the module's insides.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const INTERNAL = ['inode', 'interior', 'Change(', 'on Bookmark', 'napi', 'resolve_rev',
                  'create_from_rev', 'resolve_ref', 'HTTP/0.9'];

function assertPlain(message, what) {
  for (const word of INTERNAL) {
    assert.ok(!message.includes(word), `${what}: "${message}" says "${word}"`);
  }
}

test('a value of the wrong type is refused by name and kind, never written into the message', () => {
  const fs = new TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [] });
  const p = '/acme/site/a.txt';
  const big = Buffer.alloc(64 * 2 ** 20, 0x61);
  // Each row: the call, the code, the message.
  const table = [
    [() => fs.writeText(p, Buffer.from('abc')), 'StringExpected',
     'text: expected a string; use writeBytes for bytes'],
    [() => fs.writeText(p, big), 'StringExpected',
     'text: expected a string; use writeBytes for bytes'],
    [() => fs.writeText(p, new Uint8Array(4)), 'StringExpected',
     'text: expected a string; use writeBytes for bytes'],
    [() => fs.appendText(p, big), 'StringExpected',
     'text: expected a string; use appendBytes for bytes'],
    [() => fs.appendText(p, new ArrayBuffer(8)), 'StringExpected',
     'text: expected a string; use appendBytes for bytes'],
    [() => fs.writeText(p, { secret: 'x'.repeat(1000) }), 'StringExpected',
     'text: expected a string, got an object'],
    [() => fs.writeText(big, 'x'), 'StringExpected', 'path: expected a string, got a Buffer'],
    [() => fs.readText(p, big), 'StringExpected', 'encoding: expected a string, got a Buffer'],
    [() => fs.stat(12345), 'StringExpected', 'path: expected a string, got a number'],
    [() => fs.mv(p, ['/acme/site/b']), 'StringExpected', 'dest: expected a string, got an array'],
    [() => fs.symlink(big, p), 'StringExpected', 'target: expected a string, got a Buffer'],
    [() => fs.link(p, 7), 'StringExpected', 'newPath: expected a string, got a number'],
    [() => fs.writeBytes(p, 'abc'), 'InvalidArg',
     'data: expected a Buffer or Uint8Array, got a string'],
    [() => fs.chmod(p, '755'), 'NumberExpected',
     'mode: expected a number such as 0o644, got a string'],
    [() => fs.utimes(p, 0, '1'), 'NumberExpected', 'mtime: expected a number, got a string'],
    [() => fs.mkdir(p, 'yes'), 'BooleanExpected', 'recursive: expected a boolean, got a string'],
    [() => fs.setMetadata(p, { owner: big }), 'StringExpected',
     'metadata.owner: expected a string, got a Buffer'],
    [() => fs.currentChange(big), 'StringExpected', 'repo: expected a string, got a Buffer'],
    [() => fs.newChange('site', 5), 'StringExpected', 'bookmark: expected a string, got a number'],
    [() => fs.editChange('site', null, big), 'StringExpected',
     'changeId: expected a string, got a Buffer'],
    [() => fs.listChanges('site', '5'), 'NumberExpected', 'limit: expected a number, got a string'],
    [() => fs.moveBookmark('site', 'b', 1), 'StringExpected',
     'changeId: expected a string, got a number'],
    [() => fs.resolvePath(big, 'x'), 'StringExpected', 'base: expected a string, got a Buffer'],
  ];
  const config = { org: 'acme', apiKey: 'k1', repos: [] };
  table.push(
    [() => new TulvFileSystem(config, 42), 'InvalidArg',
     'logCallback: expected a function, got a number'],
    [() => new TulvFileSystem(config, {}), 'InvalidArg',
     'logCallback: expected a function, got an object'],
    [() => new TulvFileSystem({ ...config, repos: [{ name: 'site', changeId: 'abc' }] }),
     'InvalidArg',
     "invalid reverse-hex change ID 'abc': expected 16 bytes, got 1 on JsRepoConfig.changeId on " +
     'JsTulvFileSystemConfig.repos'],
  );
  for (const [call, code, message] of table) {
    assert.throws(call, (e) => {
      assertPlain(e.message, message);
      assert.strictEqual(e.code, code, message);
      assert.strictEqual(e.message, message);
      return true;
    }, message);
  }
});

let server;
let fs;
const R = '/acme/site';

before(async () => {
  server = await startDevServer({
    org: 'acme', repos: ['site', 'blog'], apiKey: 'k1',
    seedFiles: { 'README.md': 'r', 'docs/a.md': 'a', 'other/b.md': 'b' },
  });
  fs = new TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
                            apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}` });
  await fs.createBookmark('site', 'bm1');
});

after(async () => {
  if (server) await server.stop();
});

const UNKNOWN_CHANGE = 'z'.repeat(32);

// Each row: what is done, the call, the code, the message (a text to equal, or a pattern), and
// whether the text is one the module keeps as established, naming its own records (those are not
// held to plain words).
const failures = () => [
  ['writeText at the root, outside every repository', () => fs.writeText('/x.txt', 'x'),
   'GenericFailure', /^inode \d+ is outside any repo interior$/, true],
  ['mv onto a directory that holds something', () => fs.mv(`${R}/other`, `${R}/docs`),
   'GenericFailure', /^'docs' in inode \d+ is not empty$/, true],
  ['writeText below a file', () => fs.writeText(`${R}/README.md/x`, 'x'), 'GenericFailure',
   `path is not a directory: ${R}/README.md`],
  ['readlink of a file', () => fs.readlink(`${R}/README.md`), 'GenericFailure',
   'invalid argument: not a symlink'],
  ['rm -r of a repository', () => fs.rm(R, true), 'GenericFailure',
   `invalid argument: cannot remove ${R}: it is the root directory of repository acme/site`],
  ['rm -r of an organisation', () => fs.rm('/acme', true), 'GenericFailure',
   'invalid argument: cannot remove /acme: it is the directory of organisation acme'],
  ['rm -r of the root', () => fs.rm('/', true), 'GenericFailure',
   'invalid argument: cannot remove /: it is the root directory'],
  ['utimes with a negative time', () => fs.utimes(`${R}/README.md`, -1, 0), 'InvalidArg',
   'invalid epoch_millis -1: cannot convert float seconds to Duration: value is negative'],
  ['utimes with a time past the year 2262', () => fs.utimes(`${R}/README.md`, 0, 1e16),
   'InvalidArg',
   'invalid epoch_millis 10000000000000000: cannot convert float seconds to Duration: value is ' +
   'either too big or NaN'],
  ['editChange to a change the service does not have',
   () => fs.editChange('site', null, UNKNOWN_CHANGE), 'GenericFailure',
   `change not found: ${UNKNOWN_CHANGE} in acme/site`],
  ['newChange from a bookmark the service does not have', () => fs.newChange('site', 'nosuch'),
   'GenericFailure', 'bookmark not found: nosuch in acme/site'],
  ['editChange to a bookmark the service does not have', () => fs.editChange('site', 'nosuch'),
   'GenericFailure', 'bookmark not found: nosuch in acme/site'],
  ['createBookmark of a name taken', () => fs.createBookmark('site', 'bm1'), 'GenericFailure',
   'bookmark already exists: bm1 in acme/site'],
  ['moveBookmark to a change the service does not have',
   () => fs.moveBookmark('site', 'bm1', UNKNOWN_CHANGE), 'GenericFailure',
   `change not found: ${UNKNOWN_CHANGE} in acme/site`],
];

test('a failed call names its path or argument and the real cause, in plain words', async () => {
  for (const [what, call, code, message, established] of failures()) {
    await assert.rejects(call, (e) => {
      assert.strictEqual(e.code, code, what);
      if (message instanceof RegExp) assert.match(e.message, message, what);
      else assert.strictEqual(e.message, message, what);
      if (!established) assertPlain(e.message, what);
      return true;
    }, what);
  }
});

test('a refusal of the REST service says its cause in its own words', async () => {
  const config = { org: 'acme', apiKey: 'k1', repos: [], apiBaseUrl: server.rest,
                   vcsUrl: `http://${server.grpc}` };
  const table = [
    ['a wrong API key', { apiKey: 'wrong' },
     /^list_repos on acme: http 401: .*missing or invalid API key/],
    ['the gRPC address given as the REST address', { apiBaseUrl: `http://${server.grpc}/v1` },
     /^list_repos on acme: error sending request for url \(http:\/\/[0-9.:]+\/v1\/acme\/repos\): the address does not answer as an HTTP REST service \(is it the gRPC address\?\)$/],
  ];
  for (const [what, change, message] of table) {
    const other = new TulvFileSystem({ ...config, ...change });
    await assert.rejects(other.readText(`${R}/README.md`), (e) => {
      assert.strictEqual(e.code, 'GenericFailure', what);
      if (message instanceof RegExp) assert.match(e.message, message, what);
      else assert.strictEqual(e.message, message, what);
      assertPlain(e.message, what);
      return true;
    }, what);
  }
});

test('a repository mountedRepos leaves out is refused alike by path calls and change calls', async () => {
  const only = new TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [], mountedRepos: ['site'],
                                    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}` });
  const said = (repo) => `repo 'acme/${repo}' is not mounted; run \`tulv repo open ${repo} --org acme\` to mount`;
  // Each row: what is done, the call, the repository named. "blog" exists at the service;
  // "nosuch" does not; README.md is a file written at organisation level.
  const table = [
    ['readText', () => only.readText('/acme/blog/README.md'), 'blog'],
    ['writeText', () => only.writeText('/acme/blog/x.txt', 'x'), 'blog'],
    ['currentChange', () => only.currentChange('blog'), 'blog'],
    ['listChanges', () => only.listChanges('blog'), 'blog'],
    ['newChange', () => only.newChange('blog', 'main'), 'blog'],
    ['editChange', () => only.editChange('blog', 'main'), 'blog'],
    ['listBookmarks', () => only.listBookmarks('blog'), 'blog'],
    ['createBookmark', () => only.createBookmark('blog', 'b2'), 'blog'],
    ['moveBookmark', () => only.moveBookmark('blog', 'main', UNKNOWN_CHANGE), 'blog'],
    ['readText of a missing repository', () => only.readText('/acme/nosuch/a'), 'nosuch'],
    ['currentChange of a missing repository', () => only.currentChange('nosuch'), 'nosuch'],
    ['writeText at organisation level', () => only.writeText('/acme/README.md', 'x'),
     'README.md'],
  ];
  for (const [what, call, repo] of table) {
    await assert.rejects(call, { code: 'GenericFailure', message: said(repo) }, what);
  }
  assert.deepStrictEqual(await only.readdir('/acme'), ['site']);
  // Nothing reached the left-out repository.
  assert.deepStrictEqual(await fs.listBookmarks('blog'), ['main']);
});

test('an organisation whose client could not be built says why on every later call', async () => {
  // No trust root can be read, so the client of an https:// service cannot be built.
  const script = `${require('./child.js').loader()}
    const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
      apiBaseUrl: 'https://127.0.0.1:1/v1', vcsUrl: 'https://127.0.0.1:1' });
    const calls = [() => fs.readText('/acme/site/a.txt'), () => fs.readdir('/acme'),
                   () => fs.writeText('/acme/site/b.txt', 'b'), () => fs.currentChange('site')];
    (async () => {
      const out = [];
      for (const call of calls) {
        try { await call(); out.push('resolved'); } catch (e) { out.push(e.message); }
      }
      console.log(JSON.stringify(out));
    })();`;
  const missing = '/nonexistent/tulvfs-no-roots';
  const r = await require('./child.js').runChild(script,
    { env: { SSL_CERT_FILE: missing, SSL_CERT_DIR: missing } });
  assert.strictEqual(r.code, 0, r.stderr);
  const messages = JSON.parse(r.stdout);
  assert.strictEqual(messages.length, 4);
  for (const message of messages) {
    assert.match(message, /^org 'acme' could not be set up: .*trust root/, message);
  }
});
