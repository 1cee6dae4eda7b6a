'use strict';
// The test service's executable as JavaScript tests drive it: its listening line, its REST side,
// its admin commands, its clean stop and its arguments.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { root } = require('./child.js');

test('tulv-dev-server announces its addresses, serves REST and obeys its controls', async () => {
  const server = await startDevServer({ org: 'acme', repos: ['site', 'docs'], apiKey: 'k1' });
  try {
    assert.match(server.grpc, /^127\.0\.0\.1:\d+$/);
    assert.match(server.rest, /^http:\/\/127\.0\.0\.1:\d+\/v1$/);

    const ok = await fetch(`${server.rest}/acme/site`, { headers: { authorization: 'Bearer k1' } });
    assert.strictEqual(ok.status, 200);
    const record = await ok.json();
    assert.strictEqual(record.name, 'site');

    const denied = await fetch(`${server.rest}/acme/site`, {
      headers: { authorization: 'Bearer wrong' },
    });
    assert.strictEqual(denied.status, 401);

    const page = await fetch(`${server.rest}/acme/repos?limit=1`, {
      headers: { authorization: 'Bearer k1' },
    });
    const body = await page.json();
    assert.strictEqual(body.repos.length, 1);
    assert.strictEqual(body.has_more, true);

    // Another writer's file reaches the repository's head change.
    await server.command({
      cmd: 'apply',
      repo: 'site',
      ops: [{ createFile: { path: 'a.txt', data: Buffer.from('hi').toString('base64') } }],
    });
    await server.command({ cmd: 'snapshot', repo: 'site' });
    const counters = await server.command({ cmd: 'counters', method: 'GetBlob' });
    assert.strictEqual(counters.ok, true);

    await assert.rejects(server.command({ cmd: 'no_such_command' }));
  } finally {
    const exit = await server.stop();
    assert.strictEqual(exit.code, 0);
  }
});

test('tulv-dev-server answers bytes that are not UTF-8 and stays up', async () => {
  const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1' });
  try {
    const binary = Buffer.from([0xff, 0x00, 0x80]);
    await server.command({
      cmd: 'apply',
      repo: 'site',
      ops: [{ createFile: { path: 'b.bin', data: binary.toString('base64') } }],
    });
    const change = await server.command({ cmd: 'get_change', repo: 'site' });
    assert.deepStrictEqual(Buffer.from(change.files['b.bin'].base64, 'base64'), binary);

    const admin = await fetch(server.admin, {
      method: 'POST',
      body: Buffer.concat([Buffer.from('{"cmd":"'), binary, Buffer.from('"}')]),
    });
    assert.strictEqual(admin.status, 200);
    assert.strictEqual((await admin.json()).ok, false);

    const missing = await fetch(`${server.rest}/acme/%FF`, {
      headers: { authorization: 'Bearer k1' },
    });
    assert.strictEqual(missing.status, 404);
    assert.match((await missing.json()).error.message, /\uFFFD/);
  } finally {
    const exit = await server.stop();
    assert.strictEqual(exit.code, 0);
  }
});

test('tulv-dev-server prints its usage for --help and refuses bad arguments', () => {
  const executable = path.join(path.resolve(root, process.env.BUILD_DIR || 'build'), 'tulv-dev-server');
  const cases = [
    { args: ['--help'], status: 0, stdout: /^usage: tulv-dev-server --org ORG/, stderr: /^$/ },
    { args: ['--org', 'acme', '-h'], status: 0, stdout: /^usage: /, stderr: /^$/ },
    { args: ['--org'], status: 2, stdout: /^$/, stderr: /^tulv-dev-server: missing value after --org\nusage: / },
    { args: ['--bogus', 'x'], status: 2, stdout: /^$/, stderr: /^tulv-dev-server: unknown flag --bogus\n/ },
    { args: ['--org', 'acme'], status: 2, stdout: /^$/, stderr: /at least one --repo is required/ },
  ];
  for (const c of cases) {
    const r = spawnSync(executable, c.args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    const what = `${c.args.join(' ')}: ${JSON.stringify(r)}`;
    assert.strictEqual(r.status, c.status, what);
    assert.match(r.stdout, c.stdout, what);
    assert.match(r.stderr, c.stderr, what);
  }
});
