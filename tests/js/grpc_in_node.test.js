'use strict';
// gRPC calls (and libcurl requests) made from inside a Node process by a test addon linked like
// the real one. Node's binary exports its own TLS, DNS and HTTP/2 libraries; the addon must keep
// using the ones it was built against, so it is loaded with deep binding, as the package loader
// loads the real addon.
// Every call runs in a child Node process, so a crash or a hang fails one case, with its output.
const test = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(root, process.env.BUILD_DIR || 'build');
const addon = path.join(buildDir, 'node_grpc_probe.node');
const serverExe = path.join(buildDir, 'node_grpc_probe_server');
const tlsDir = path.join(root, 'testing', 'fixtures', 'tls');
const caFile = path.join(tlsDir, 'ca.pem');
const certFile = path.join(tlsDir, 'localhost.pem');
const keyFile = path.join(tlsDir, 'localhost.key');

// The child loads the addon and prints what each step returned, one JSON value.
const childScript = `
  const os = require('node:os');
  const m = { exports: {} };
  process.dlopen(m, process.argv[1],
                 os.constants.dlopen.RTLD_NOW | os.constants.dlopen.RTLD_DEEPBIND);
  const steps = JSON.parse(process.argv[2]);
  const out = [];
  for (const s of steps) {
    if (s.op === 'startServer') out.push(s.tls ? m.exports.startServer(s.cert, s.key)
                                                : m.exports.startServer());
    else if (s.op === 'call') out.push(m.exports.call(s.target.replace('$PORT', out[0]), s.tls));
    else if (s.op === 'stopServer') out.push(m.exports.stopServer() ?? null);
    else if (s.op === 'httpGet') out.push(m.exports.httpGet(s.url));
  }
  console.log(JSON.stringify(out));
`;

function inChild(steps, env = {}) {
  const childEnv = { ...process.env, ...env };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete childEnv[k];
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', childScript, addon, JSON.stringify(steps)],
                        { env: childEnv });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code !== 0) {
        reject(new Error(`child ended with ${signal ?? code}\nstdout: ${stdout}\nstderr: ${stderr}`));
        return;
      }
      // The libraries' own logging is silenced: nothing may reach standard error.
      assert.strictEqual(stderr, '', 'standard error of the child');
      resolve(JSON.parse(stdout));
    });
  });
}

// The probe service outside Node; resolves to { port, stop }.
function startServer(tls) {
  const args = tls ? ['--tls', certFile, keyFile] : [];
  const child = spawn(serverExe, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      resolve({ port: JSON.parse(line).port, stop: () => child.stdin.end() });
    });
  });
}

// A DNS server on 127.0.0.1 that answers every A question with 127.0.0.1 and every other
// question with no records, so that name resolution really goes through the DNS library.
function startDns() {
  const socket = dgram.createSocket('udp4');
  socket.on('message', (query, peer) => {
    let end = 12;
    while (query[end] !== 0) end += query[end] + 1;
    end += 5;  // the zero label, then type and class
    const qtype = query.readUInt16BE(end - 4);
    const header = Buffer.alloc(12);
    query.copy(header, 0, 0, 2);
    header.writeUInt16BE(0x8180, 2);
    header.writeUInt16BE(1, 4);
    const answers = qtype === 1
      ? Buffer.from([0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1])
      : Buffer.alloc(0);
    header.writeUInt16BE(answers.length ? 1 : 0, 6);
    socket.send(Buffer.concat([header, query.subarray(12, end), answers]), peer.port, peer.address);
  });
  return new Promise((resolve) => {
    socket.bind(0, '127.0.0.1', () => resolve({ port: socket.address().port, stop: () => socket.close() }));
  });
}

test('the probe addon and its server are built', () => {
  assert.ok(fs.existsSync(addon), `missing ${addon}: build the node_grpc_probe target`);
  assert.ok(fs.existsSync(serverExe), `missing ${serverExe}`);
});

for (const host of ['localhost', '127.0.0.1']) {
  test(`a plaintext call to ${host} succeeds`, async () => {
    const server = await startServer(false);
    try {
      const out = await inChild([{ op: 'call', target: `${host}:${server.port}`, tls: false }]);
      assert.deepStrictEqual(out, ['ok']);
    } finally {
      server.stop();
    }
  });

  test(`a TLS call to ${host} succeeds when SSL_CERT_FILE trusts the service's CA`, async () => {
    const server = await startServer(true);
    try {
      const out = await inChild([{ op: 'call', target: `${host}:${server.port}`, tls: true }],
                                { SSL_CERT_FILE: caFile });
      assert.deepStrictEqual(out, ['ok']);
    } finally {
      server.stop();
    }
  });
}

test('a TLS call fails verification when the CA is not trusted', async () => {
  const server = await startServer(true);
  try {
    const [result] = await inChild([{ op: 'call', target: `localhost:${server.port}`, tls: true }],
                                   { SSL_CERT_FILE: undefined });
    assert.match(result, /^GetCommit failed: status 14: .*certificate verify failed/);
  } finally {
    server.stop();
  }
});

test('a name resolved through DNS connects', async () => {
  const server = await startServer(false);
  const dns = await startDns();
  try {
    const target = `dns://127.0.0.1:${dns.port}/probe.test:${server.port}`;
    const out = await inChild([{ op: 'call', target, tls: false }]);
    assert.deepStrictEqual(out, ['ok']);
  } finally {
    dns.stop();
    server.stop();
  }
});

test('a TLS server inside Node answers a client in the same process', async () => {
  const out = await inChild([
    { op: 'startServer', tls: true, cert: certFile, key: keyFile },
    { op: 'call', target: 'localhost:$PORT', tls: true },
    { op: 'call', target: '127.0.0.1:$PORT', tls: true },
    { op: 'stopServer' },
  ], { SSL_CERT_FILE: caFile });
  assert.strictEqual(typeof out[0], 'number');
  assert.deepStrictEqual(out.slice(1), ['ok', 'ok', null]);
});

test('an HTTPS request through libcurl succeeds for localhost and 127.0.0.1', async () => {
  const server = https.createServer(
    { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
    (req, res) => res.end('hello'));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  try {
    const out = await inChild([
      { op: 'httpGet', url: `https://localhost:${port}/` },
      { op: 'httpGet', url: `https://127.0.0.1:${port}/` },
    ], { SSL_CERT_FILE: caFile });
    assert.deepStrictEqual(out, ['ok: hello', 'ok: hello']);
  } finally {
    server.close();
  }
});
