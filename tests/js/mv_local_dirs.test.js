'use strict';
// mv where one side is a directory only this instance holds (made by mkdir, or left behind when
// its last file went: the service stores no directories, so it cannot refuse these itself). Each
// case is refused as a local file system refuses it, before anything moves, or done as one does
// it; afterwards the service and this instance (and a fresh one) agree on every file and link.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const R = '/acme/site';
const SEED = {
  'f.txt': 'f\n',
  'g.txt': 'g\n',
  'h.txt': 'h\n',
  'svc/x.txt': 'x\n',
  'svc2/y.txt': 'y\n',
  'q/f.txt': 'qf\n',
  'left/only.txt': 'only\n',
  'keep/k.txt': 'k\n',
};
const LINKS = { 'to-f': 'f.txt' };

let server;
let fs;

function open() {
  return new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
}

before(async () => {
  server = await startDevServer({
    org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: SEED, seedLinks: LINKS,
  });
  fs = open();
});

after(async () => {
  if (server) await server.stop();
});

const decode = (held) => (typeof held === 'string' ? held : Buffer.from(held.base64, 'base64').toString());

// What the change this instance writes to holds.
async function serviceFiles() {
  const { changeId } = await fs.currentChange('site');
  const change = await server.command({ cmd: 'get_change', repo: 'site', change: changeId });
  const out = {};
  for (const [p, held] of Object.entries(change.files)) out[p] = decode(held);
  return out;
}

// Files and links below the repository as { path: content or link target }, and its directories.
async function localTree(on) {
  const files = {};
  const dirs = [];
  const pending = [''];
  while (pending.length > 0) {
    const rel = pending.pop();
    for (const e of await on.readdirWithFileTypes(rel ? `${R}/${rel}` : R)) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory) {
        dirs.push(r);
        pending.push(r);
      } else if (e.isSymbolicLink) {
        files[r] = await on.readlink(`${R}/${r}`);
      } else {
        files[r] = await on.readText(`${R}/${r}`);
      }
    }
  }
  return { files, dirs: dirs.sort() };
}

// Each case prepares its local-only directories, then moves; `error` is the refusal's text, or
// absent when the move is done.
const cases = [
  { name: 'a file onto a directory made here', prepare: ['e1'], from: 'f.txt', to: 'e1',
    error: `path is a directory: ${R}/e1` },
  { name: 'a file onto a directory made here with a subdirectory', prepare: ['e2/sub'], from: 'g.txt',
    to: 'e2', error: `path is a directory: ${R}/e2` },
  { name: 'a link onto a directory made here', prepare: ['e3'], from: 'to-f', to: 'e3',
    error: `path is a directory: ${R}/e3` },
  { name: 'a file onto the directory its last file left', rm: ['left/only.txt'], from: 'h.txt',
    to: 'left', error: `path is a directory: ${R}/left` },
  { name: 'a directory made here onto a file', prepare: ['d4'], from: 'd4', to: 'f.txt',
    error: `path is not a directory: ${R}/f.txt` },
  { name: 'a directory made here onto a link', prepare: ['d5'], from: 'd5', to: 'to-f',
    error: `path is not a directory: ${R}/to-f` },
  { name: 'a directory made here onto a file beside it', prepare: ['q/d'], from: 'q/d', to: 'q/f.txt',
    error: `path is not a directory: ${R}/q/f.txt` },
  { name: 'a directory made here onto a service directory', prepare: ['d6/inner'], from: 'd6',
    to: 'svc', error: /^'svc' in inode \d+ is not empty$/ },
  { name: 'a service directory onto a directory made here that holds one', prepare: ['d7/inner'],
    from: 'svc2', to: 'd7', error: /^'d7' in inode \d+ is not empty$/ },
  { name: 'a service directory onto a file', from: 'svc', to: 'g.txt',
    error: `path is not a directory: ${R}/g.txt` },
  { name: 'a file onto the directory above it', from: 'svc/x.txt', to: 'svc',
    error: /^'svc' in inode \d+ is not empty$/ },
  { name: 'a directory onto a file inside it', prepare: ['d10'], write: ['d10/in.txt'],
    from: 'd10', to: 'd10/in.txt', error: "invalid argument: cannot move 'd10' into itself" },
  { name: 'a missing path onto itself', from: 'nope', to: 'nope', error: `path not found: ${R}/nope` },
  { name: 'an existing file onto itself', from: 'f.txt', to: 'f.txt' },
  { name: 'a directory made here onto an empty one made here', prepare: ['d8/sub', 'e8'], from: 'd8',
    to: 'e8' },
  { name: 'a service directory onto an empty directory made here', prepare: ['e9'], from: 'keep',
    to: 'e9' },
];

test('mv with a directory only this instance holds on either side is refused as a local file system refuses it', async () => {
  for (const c of cases) {
    for (const d of c.prepare ?? []) await fs.mkdir(`${R}/${d}`, true);
    for (const f of c.rm ?? []) await fs.rm(`${R}/${f}`);
    for (const f of c.write ?? []) await fs.writeText(`${R}/${f}`, 'in\n');
    const local = await localTree(fs);
    const held = await serviceFiles();
    const moving = fs.mv(`${R}/${c.from}`, `${R}/${c.to}`);
    if (c.error) {
      await assert.rejects(moving, (e) => {
        if (c.error instanceof RegExp) assert.match(e.message, c.error, c.name);
        else assert.strictEqual(e.message, c.error, c.name);
        return true;
      }, c.name);
      assert.deepStrictEqual(await localTree(fs), local, `${c.name}: the local view changed`);
      assert.deepStrictEqual(await serviceFiles(), held, `${c.name}: the service changed`);
    } else {
      await moving;
      const after = await localTree(fs);
      assert.deepStrictEqual(after.files, await serviceFiles(), `${c.name}: local and service differ`);
      if (c.from !== c.to) {
        assert.ok(!after.dirs.includes(c.from) && !(c.from in after.files), `${c.name}: source stays`);
      }
    }
  }
  // The directory made beside q/f.txt goes with the rest of q, all of it.
  await fs.rm(`${R}/q`, true);
  assert.strictEqual(await fs.exists(`${R}/q`), false);
  const final = await localTree(fs);
  assert.deepStrictEqual(final.files, await serviceFiles());
  assert.ok(final.dirs.includes('e8/sub'), 'the moved directory holds its subdirectory');
  assert.strictEqual(final.files['e9/k.txt'], 'k\n');
  // A second instance on the same change sees what the service holds: every file and link as
  // this one does.
  const second = open();
  await second.editChange('site', null, (await fs.currentChange('site')).changeId);
  assert.deepStrictEqual((await localTree(second)).files, final.files);
});
