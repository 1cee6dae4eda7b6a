'use strict';
// index.d.ts under the TypeScript compiler as a strict ES module application meets it: a use of
// every method compiles without a diagnostic and, compiled, runs against the test service through
// the package's named ESM exports; a wrong use is refused.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { installInto, compileStrict } = require('./ts_compile.js');

const FIXTURES = path.join(__dirname, 'typescript');

// A copy of the fixture `name` in `dir`, where `tulvfs` is installed; resolves to the compiler's
// diagnostics and the emitted file.
function compile(dir, name) {
  installInto(dir);
  const source = path.join(dir, name);
  nodeFs.copyFileSync(path.join(FIXTURES, name), source);
  return { diagnostics: compileStrict(source, dir), output: source.replace(/\.mts$/, '.mjs') };
}

function withFolder(body) {
  return async () => {
    const dir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'tulvfs-ts-'));
    try {
      await body(dir);
    } finally {
      nodeFs.rmSync(dir, { recursive: true, force: true });
    }
  };
}

test('a strict use of every method compiles and runs through the named ESM exports',
  withFolder(async (dir) => {
    const { diagnostics, output } = compile(dir, 'app.mts');
    assert.deepStrictEqual(diagnostics, []);
    const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k' });
    try {
      const child = spawn(process.execPath, [output, server.rest, server.grpc]);
      let out = '';
      let err = '';
      child.stdout.on('data', (d) => { out += d; });
      child.stderr.on('data', (d) => { err += d; });
      const code = await new Promise((resolve) => child.on('close', resolve));
      assert.strictEqual(code, 0, err);
      assert.strictEqual(out, 'ok\n');
    } finally {
      await server.stop();
    }
  }));

test('each wrong use is refused, on its own line', withFolder(async (dir) => {
  const { diagnostics } = compile(dir, 'misuse.mts');
  const source = nodeFs.readFileSync(path.join(FIXTURES, 'misuse.mts'), 'utf8').split('\n');
  const marked = source.flatMap((line, i) => (/\/\/ refused: /.test(line) ? [i + 1] : []));
  assert.strictEqual(marked.length, 4);
  assert.ok(diagnostics.every((d) => d.file === 'misuse.mts'), JSON.stringify(diagnostics));
  assert.deepStrictEqual([...new Set(diagnostics.map((d) => d.line))], marked,
                         JSON.stringify(diagnostics));
  const at = (line) => diagnostics.filter((d) => d.line === line).map((d) => d.text).join('\n');
  assert.match(at(marked[0]), /'string' is not assignable to parameter of type 'ArrayBufferView/);
  assert.match(at(marked[2]), /"INFO"/);
  assert.match(at(marked[3]), /"verbose"/);
}));
