'use strict';
// The cipher suites the module offers the gRPC library at load, and a host's own choice kept.
const test = require('node:test');
const assert = require('node:assert');
const { loader, runChild } = require('./child.js');
const { startDevServer } = require('../../testing/server/dev_server.js');

const NINE = [
  'TLS_AES_256_GCM_SHA384', 'TLS_AES_128_GCM_SHA256', 'TLS_CHACHA20_POLY1305_SHA256',
  'ECDHE-ECDSA-AES256-GCM-SHA384', 'ECDHE-ECDSA-AES128-GCM-SHA256', 'ECDHE-ECDSA-CHACHA20-POLY1305',
  'ECDHE-RSA-AES256-GCM-SHA384', 'ECDHE-RSA-AES128-GCM-SHA256', 'ECDHE-RSA-CHACHA20-POLY1305',
].join(':');

// The children inherit this process's environment: the unset case must not see a value from it.
delete process.env.GRPC_SSL_CIPHER_SUITES;

// What the variable holds before and after loading the module, as JSON (null when unset).
const SCRIPT = `const before = process.env.GRPC_SSL_CIPHER_SUITES ?? null;
  ${loader()}
  console.log(JSON.stringify([before, process.env.GRPC_SSL_CIPHER_SUITES ?? null]));`;

const cases = [
  { name: 'unset: the module sets the nine suites in order', env: {}, before: null, after: NINE },
  { name: "a host's own list stays",
    env: { GRPC_SSL_CIPHER_SUITES: 'ECDHE-RSA-AES128-GCM-SHA256' },
    before: 'ECDHE-RSA-AES128-GCM-SHA256', after: 'ECDHE-RSA-AES128-GCM-SHA256' },
  { name: "a host's empty value stays", env: { GRPC_SSL_CIPHER_SUITES: '' }, before: '', after: '' },
];

for (const c of cases) {
  test(`loading the module, GRPC_SSL_CIPHER_SUITES ${c.name}`, async () => {
    const r = await runChild(SCRIPT, { env: c.env });
    assert.strictEqual(r.code, 0, r.stderr);
    assert.deepStrictEqual(JSON.parse(r.stdout), [c.before, c.after]);
  });
}

// The child listens on a loopback port that reads the first TLS record of the connection the
// module's gRPC channel opens to it, and prints the TLS 1.2 suites offered (hex, in order); the
// repository is found through the REST service over plain HTTP.
function grpcHelloScript(rest) {
  return `const net = require('node:net');
    ${loader()}
    const srv = net.createServer((s) => s.once('data', (b) => {
      let p = 5 + 4 + 2 + 32;
      p += 1 + b[p];
      const suites = [];
      for (let i = p + 2; i < p + 2 + b.readUInt16BE(p); i += 2) {
        const id = b.readUInt16BE(i);
        if (id >> 8 !== 0x13 && id !== 0xff) suites.push(id.toString(16));
      }
      console.log(JSON.stringify(suites));
      process.exit(0);
    }));
    srv.listen(0, '127.0.0.1', () => {
      const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [{ name: 'docs' }],
        apiBaseUrl: ${JSON.stringify(rest)}, vcsUrl: 'https://127.0.0.1:' + srv.address().port });
      fs.readText('/acme/docs/a.txt').catch(() => {});
    });`;
}

test("the module's gRPC connections offer the ECDHE suites in order, or the host's own", async () => {
  const server = await startDevServer({ org: 'acme', repos: ['docs'], apiKey: 'k1' });
  try {
    const rows = [
      [{}, ['c02c', 'c02b', 'cca9', 'c030', 'c02f', 'cca8']],
      [{ GRPC_SSL_CIPHER_SUITES: 'ECDHE-RSA-AES128-GCM-SHA256' }, ['c02f']],
    ];
    for (const [env, suites] of rows) {
      const r = await runChild(grpcHelloScript(server.rest), { env });
      assert.strictEqual(r.code, 0, JSON.stringify(r));
      assert.deepStrictEqual(JSON.parse(r.stdout), suites, JSON.stringify(env));
    }
  } finally {
    await server.stop();
  }
});

test('https:// against a plaintext port rejects at once, and nothing of gRPC reaches standard error', async () => {
  const server = await startDevServer({ org: 'acme', repos: ['docs'], apiKey: 'k1' });
  try {
    const script = `${loader()}
      const fs = new tulvfs.TulvFileSystem({ org: 'acme', apiKey: 'k1', repos: [{ name: 'docs' }],
        apiBaseUrl: ${JSON.stringify(server.rest)}, vcsUrl: ${JSON.stringify(`https://${server.grpc}`)} });
      const start = Date.now();
      fs.currentChange('docs').then(
        () => console.log(JSON.stringify({ resolved: true })),
        (e) => {
          console.log(JSON.stringify({ code: e.code, message: e.message, ms: Date.now() - start }));
          // Long enough for gRPC to try the connection again in the background.
          setTimeout(() => process.exit(0), 6000);
        });`;
    const r = await runChild(script, { timeoutMs: 90000 });
    assert.strictEqual(r.code, 0, JSON.stringify(r));
    const out = JSON.parse(r.stdout);
    assert.strictEqual(out.code, 'GenericFailure', r.stdout);
    assert.match(out.message, /TLS handshake with the service failed: /, r.stdout);
    // Not retried for the budget of transient failures (30 s); the bound is generous for a
    // loaded machine.
    assert.ok(out.ms < 15000, r.stdout);
    assert.strictEqual(r.stderr, '');
  } finally {
    await server.stop();
  }
});
