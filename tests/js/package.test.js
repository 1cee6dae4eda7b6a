'use strict';
// The package's entry point as an application loads it: through `require`, through `import`
// (Node's ESM loader sees the CommonJS exports), and without its addon built.
const { test } = require('node:test');
const assert = require('node:assert');
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { root, runChild } = require('./child.js');

const entry = path.join(root, 'index.js');

test('require and import give the same two classes, by name', async () => {
  const required = require(entry);
  const imported = await import(pathToFileURL(entry).href);
  assert.deepStrictEqual(Object.keys(required).sort(), ['TulvFileSystem', 'TulvFileSystemWatcher']);
  for (const name of Object.keys(required)) {
    assert.strictEqual(typeof required[name], 'function', name);
    assert.strictEqual(imported[name], required[name], name);
  }
  assert.strictEqual(imported.default, required);
});

test('a package whose addon was never built says so and how to build it', async () => {
  // The entry point alone, as `npm install --ignore-scripts` leaves the package.
  const dir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'tulvfs-unbuilt-'));
  try {
    nodeFs.copyFileSync(entry, path.join(dir, 'index.js'));
    for (const how of [`require(${JSON.stringify(dir)})`,
                       `import(${JSON.stringify(pathToFileURL(path.join(dir, 'index.js')).href)})`]) {
      const r = await runChild(`Promise.resolve().then(() => ${how}).then(
        () => console.log('loaded'), (e) => console.log(e.message));`);
      assert.strictEqual(r.code, 0, r.stderr);
      assert.match(r.stdout, /the native addon is not built/, how);
      assert.match(r.stdout, /`npm rebuild tulvfs/, how);
    }
  } finally {
    nodeFs.rmSync(dir, { recursive: true, force: true });
  }
});
