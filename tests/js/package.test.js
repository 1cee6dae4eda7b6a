'use strict';
// The package's entry point as an application loads it: through `require`, through `import`
// (Node's ESM loader sees the CommonJS exports), and without its addon built.
const { test } = require('node:test');
const assert = require('node:assert');
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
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

test('the packed package carries only scripts it can run, its licence, and a README for its users',
  () => {
    // A copy of what the package is made from, packed as `npm pack` packs the checkout: the
    // prepack step rewrites package.json there, and the copy keeps the checkout untouched.
    const dir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'tulvfs-pack-'));
    try {
      const src = path.join(dir, 'src');
      const manifestText = nodeFs.readFileSync(path.join(root, 'package.json'), 'utf8');
      const manifest = JSON.parse(manifestText);
      for (const item of [...manifest.files, 'package.json', 'README.md', 'LICENSE',
                          'scripts/pack-manifest.js']) {
        nodeFs.cpSync(path.join(root, item), path.join(src, item), { recursive: true });
      }
      const out = path.join(dir, 'out');
      nodeFs.mkdirSync(out);
      const npm = spawnSync('npm', ['pack', '--json', '--pack-destination', out],
                            { cwd: src, encoding: 'utf8' });
      assert.strictEqual(npm.status, 0, npm.stderr);
      const [packed] = JSON.parse(npm.stdout.slice(npm.stdout.indexOf('[')));
      const files = new Set(packed.files.map((f) => f.path));
      for (const f of ['LICENSE', 'README.md', 'index.js', 'index.d.ts', 'scripts/install-addon']) {
        assert.ok(files.has(f), f);
      }

      const unpacked = path.join(dir, 'unpacked');
      nodeFs.mkdirSync(unpacked);
      const tar = spawnSync('tar', ['xzf', path.join(out, packed.filename), '-C', unpacked]);
      assert.strictEqual(tar.status, 0, String(tar.stderr));
      const pkg = JSON.parse(nodeFs.readFileSync(path.join(unpacked, 'package', 'package.json'), 'utf8'));
      assert.strictEqual(pkg.license, 'MIT');
      assert.deepStrictEqual(Object.keys(pkg.scripts), ['install']);
      // Every file a packed script names is in the package.
      for (const [name, command] of Object.entries(pkg.scripts)) {
        for (const word of command.split(/\s+/).filter((w) => /^[\w.-]+\//.test(w))) {
          assert.ok(files.has(word), `script ${name} names ${word}`);
        }
      }
      const readme = nodeFs.readFileSync(path.join(unpacked, 'package', 'README.md'), 'utf8');
      assert.doesNotMatch(readme, /this folder/);
      assert.match(nodeFs.readFileSync(path.join(unpacked, 'package', 'LICENSE'), 'utf8'),
                   /^MIT License\n\nCopyright \(c\) the tulvfs authors\n/);

      // The copy's package.json is the checkout's again, byte for byte, with nothing left over.
      assert.strictEqual(nodeFs.readFileSync(path.join(src, 'package.json'), 'utf8'), manifestText);
      assert.ok(!nodeFs.existsSync(path.join(src, '.package.json.orig')));
      // The checkout keeps its developer scripts.
      for (const name of ['build', 'demo', 'test', 'bench']) assert.ok(name in manifest.scripts, name);
    } finally {
      nodeFs.rmSync(dir, { recursive: true, force: true });
    }
  });
