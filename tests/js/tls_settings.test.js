'use strict';
// The cipher suites the module offers the gRPC library at load, and a host's own choice kept.
const test = require('node:test');
const assert = require('node:assert');
const { loader, runChild } = require('./child.js');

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
