'use strict';
// index.d.ts against the module: the declared classes and methods are exactly the exported ones,
// the declared configuration fields are the ones the constructor reads, and the declared result
// records have the properties, in order, that the methods resolve to.
const { test } = require('node:test');
const assert = require('node:assert');
const nodeFs = require('node:fs');
const path = require('node:path');
const { startDevServer } = require('../../testing/server/dev_server.js');
const tulvfs = require('../..');

const dts = nodeFs.readFileSync(path.join(__dirname, '..', '..', 'index.d.ts'), 'utf8');

// Member names at the first indentation level of each `export declare class` / `export interface`.
function declared(kind) {
  const out = {};
  const re = new RegExp(`^export ${kind} (\\w+) \\{\\n([\\s\\S]*?)^\\}`, 'gm');
  for (const [, name, body] of dts.matchAll(re)) {
    out[name] = [...body.matchAll(/^ {2}(\w+)(?:\?)?[(:]/gm)].map((m) => m[1]).filter((n) => n !== 'constructor');
  }
  return out;
}

const classes = declared('declare class');
const interfaces = declared('interface');

test('the declared classes and methods are the exported ones', () => {
  assert.deepStrictEqual(Object.keys(classes).sort(), Object.keys(tulvfs).sort());
  for (const [name, methods] of Object.entries(classes)) {
    const actual = Object.getOwnPropertyNames(tulvfs[name].prototype).filter((n) => n !== 'constructor');
    assert.deepStrictEqual([...methods].sort(), actual.sort(), name);
  }
  assert.strictEqual(classes.TulvFileSystem.length, 34);
});

test('every declared configuration field is one the constructor reads', () => {
  // Where each configuration type sits in a configuration that is valid but for one field, and
  // the name the constructor's messages give it (the two kinds of repository settings are one).
  const where = {
    JsTulvFileSystemConfig: [[], 'JsTulvFileSystemConfig'],
    JsRepoConfigAtBookmark: [['repos', 0], 'JsRepoConfig'],
    JsRepoConfigAtChange: [['repos', 0], 'JsRepoConfig'],
    JsCacheConfig: [['cache'], 'JsCacheConfig'],
    JsDiskCacheConfig: [['cache', 'diskCache'], 'JsDiskCacheConfig'],
    JsTelemetryConfig: [['telemetry'], 'JsTelemetryConfig'],
  };
  const names = Object.keys(interfaces).filter((n) => n.startsWith('Js'));
  assert.deepStrictEqual(names.sort(), Object.keys(where).sort());
  assert.match(dts, /^export type JsRepoConfig = JsRepoConfigAtBookmark \| JsRepoConfigAtChange;$/m);
  for (const declaredType of names) {
    const [place, type] = where[declaredType];
    for (const field of interfaces[declaredType]) {
      const config = {
        org: 'acme', apiKey: 'k', repos: [{ name: 'site' }],
        cache: { diskCache: { path: '/nonexistent' } }, telemetry: {},
      };
      let holder = config;
      for (const key of place) holder = holder[key];
      holder[field] = Symbol('not a value of any field');
      // A field the constructor does not read would leave the configuration valid.
      assert.throws(() => new tulvfs.TulvFileSystem(config), (e) => {
        assert.ok(e.message.includes(` on ${type}.${field}`), `${type}.${field}: ${e.message}`);
        return true;
      });
    }
  }
});

test('the declared result records are the resolved ones, property by property', async () => {
  const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k' });
  try {
    const fs = new tulvfs.TulvFileSystem({
      org: 'acme', apiKey: 'k', repos: [{ name: 'site' }],
      apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
    });
    await fs.writeText('/acme/site/a.txt', 'a');
    const records = {
      FileStats: await fs.stat('/acme/site/a.txt'),
      DirEntry: (await fs.readdirWithFileTypes('/acme/site'))[0],
      ChangeInfo: await fs.currentChange('site'),
      ChangeOidResult: await fs.newChange('site', 'main'),
    };
    for (const [name, value] of Object.entries(records)) {
      assert.deepStrictEqual(Object.keys(value), interfaces[name], name);
    }
  } finally {
    await server.stop();
  }
});
