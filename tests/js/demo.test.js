'use strict';
// `npm run demo` after its build step: the demo runs to its end, exits 0 and stops its server.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const path = require('node:path');

test('the demo runs to its end and exits 0', async () => {
  const child = spawn(process.execPath, [path.join(__dirname, '..', '..', 'demo', 'demo.js')], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => child.on('close', resolve));
  assert.strictEqual(code, 0, `stdout:\n${out}\nstderr:\n${err}`);
  // The watcher saw the other writer, and the ignored file never reached the service.
  assert.match(out, /watcher\.next\(\): \{"path":"\/acme\/site[^"]*","recursive":(true|false)\}/);
  assert.match(out, /at the service: changelog\.md true, debug\.log false/);
  assert.match(out, /demo finished/);
});
