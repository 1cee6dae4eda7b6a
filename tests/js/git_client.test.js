'use strict';
// A real, independently written client over this module's methods: a pure-JavaScript git,
// through a small fs adapter, runs init, add, commit, same-size edits, status and checkout in a
// repository folder, and every result is compared with the same run on node:fs in a tmpfs
// folder. Such a client finds edits by (mtime, size): a same-size edit whose mtime stayed would
// read as unmodified, and a checkout would overwrite it where it must refuse.
const { test, after } = require('node:test');
const assert = require('node:assert');
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const git = require('isomorphic-git');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

// The refusals of the module, as the error codes the client branches on.
const CODES = [
  [/^path not found: |not found in inode/, 'ENOENT'],
  [/^path already exists: /, 'EEXIST'],
  [/^path is a directory: |^inode \d+ is a directory$/, 'EISDIR'],
  [/^path is not a directory: |^inode \d+ is not a directory$/, 'ENOTDIR'],
  [/ is not empty$/, 'ENOTEMPTY'],
  [/^invalid argument: not a symlink$/, 'EINVAL'],
];

function coded(e) {
  const found = CODES.find(([re]) => re.test(e.message));
  if (found) e.code = found[1];
  return e;
}

const S_IFREG = 0o100000;
const S_IFDIR = 0o040000;
const S_IFLNK = 0o120000;

// The subset of node:fs/promises the client calls, over the module's methods.
function adapter(fs) {
  const call = async (run) => {
    try {
      return await run();
    } catch (e) {
      throw coded(e);
    }
  };
  const stats = (s) => {
    const type = s.isDirectory ? S_IFDIR : s.isSymbolicLink ? S_IFLNK : S_IFREG;
    return {
      isFile: () => s.isFile,
      isDirectory: () => s.isDirectory,
      isSymbolicLink: () => s.isSymbolicLink,
      mode: type | s.mode,
      size: s.size,
      mtimeMs: s.mtime,
      ctimeMs: s.mtime,
      dev: 0,
      ino: 0,
      uid: 0,
      gid: 0,
    };
  };
  const encodingOf = (options) => (typeof options === 'string' ? options : options && options.encoding);
  const promises = {
    readFile: (p, options) => call(() => (encodingOf(options) === 'utf8' ? fs.readText(p) : fs.readBytes(p))),
    writeFile: (p, data) => call(() => (typeof data === 'string' ? fs.writeText(p, data) : fs.writeBytes(p, data))),
    unlink: (p) => call(() => fs.rm(p)),
    readdir: (p) => call(() => fs.readdir(p)),
    mkdir: (p) => call(() => fs.mkdir(p)),
    // rmdir removes only an empty directory.
    rmdir: (p) => call(async () => {
      if ((await fs.readdir(p)).length > 0) throw Object.assign(new Error('not empty'), { code: 'ENOTEMPTY' });
      return fs.rm(p, true);
    }),
    stat: (p) => call(async () => stats(await fs.stat(p))),
    lstat: (p) => call(async () => stats(await fs.lstat(p))),
    readlink: (p) => call(() => fs.readlink(p)),
    symlink: (target, p) => call(() => fs.symlink(target, p)),
    chmod: (p, mode) => call(() => fs.chmod(p, mode)),
  };
  return { promises };
}

const author = { name: 'Tester', email: 'tester@example.com', timestamp: 1700000000, timezoneOffset: 0 };

// The run, on one file system: what it saw at each step, for comparison.
async function run(fs, dir) {
  const seen = [];
  const status = async (what) => seen.push([what, await git.statusMatrix({ fs, dir })]);
  const write = (name, text) => fs.promises.writeFile(`${dir}/${name}`, text);

  await git.init({ fs, dir, defaultBranch: 'main' });
  await fs.promises.mkdir(`${dir}/src`);
  await write('a.txt', 'aaaa\n');
  await write('b.txt', 'bbbb\n');
  await write('src/c.txt', 'cccc\n');
  await git.add({ fs, dir, filepath: '.' });
  const first = await git.commit({ fs, dir, message: 'first', author });
  seen.push(['first', first]);
  await git.branch({ fs, dir, ref: 'old' });
  await status('after the first commit');

  // Same-size edits, one at a time, each seen, staged and committed.
  const edits = [['a.txt', 'AAAA\n'], ['b.txt', 'BBBB\n'], ['src/c.txt', 'CCCC\n'], ['a.txt', 'aAaA\n'], ['a.txt', 'AaAa\n']];
  for (const [name, text] of edits) {
    await write(name, text);
    await status(`after writing ${name} as ${JSON.stringify(text)}`);
    await git.add({ fs, dir, filepath: name });
    await status(`after adding ${name}`);
  }
  const second = await git.commit({ fs, dir, message: 'second', author });
  seen.push(['second', second]);

  // An uncommitted same-size edit of a file the other branch holds differently: checkout refuses.
  await write('a.txt', 'zzzz\n');
  await status('after an uncommitted edit');
  try {
    await git.checkout({ fs, dir, ref: 'old' });
    seen.push(['checkout with the edit', 'done']);
  } catch (e) {
    seen.push(['checkout with the edit', e.code || e.name]);
  }
  seen.push(['a.txt after the refused checkout', await fs.promises.readFile(`${dir}/a.txt`, 'utf8')]);

  // Without the edit, the checkout brings the old branch's files back.
  await git.checkout({ fs, dir, ref: 'main', force: true, filepaths: ['a.txt'] });
  await git.checkout({ fs, dir, ref: 'old' });
  await status('after checking out the old branch');
  for (const name of ['a.txt', 'b.txt', 'src/c.txt']) {
    seen.push([`${name} on the old branch`, await fs.promises.readFile(`${dir}/${name}`, 'utf8')]);
  }
  seen.push(['log', (await git.log({ fs, dir, ref: 'main' })).map((c) => [c.oid, c.commit.message])]);
  return seen;
}

const tmpBase = nodeFs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();
let folder;
after(() => {
  if (folder) nodeFs.rmSync(folder, { recursive: true, force: true });
});

test('a pure-JavaScript git over the module does what it does on node:fs', { timeout: 300000 }, async () => {
  folder = nodeFs.mkdtempSync(path.join(tmpBase, 'tulvfs-git-'));
  const expected = await run(nodeFs, folder);
  // The reference itself must show what is compared: every edit seen, the checkout refused.
  assert.ok(expected.some(([what, v]) => what === 'checkout with the edit' && v === 'CheckoutConflictError'));

  const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k1', seedFiles: { 'README.md': 'hi\n' } });
  try {
    const fs = new TulvFileSystem({
      org: 'acme', apiKey: 'k1', repos: [{ name: 'site' }],
      apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
    });
    const got = await run(adapter(fs), '/acme/site/work');
    for (let i = 0; i < expected.length; i++) {
      assert.deepStrictEqual(got[i], expected[i], `step ${i}: ${expected[i][0]}`);
    }
    assert.strictEqual(got.length, expected.length);
  } finally {
    await server.stop();
  }
});
