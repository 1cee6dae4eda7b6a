'use strict';
// cp, mv and rm end to end: a TulvFileSystem over tulv-dev-server, whose repositories "docs" and
// "other" are both seeded from one folder holding a small tree with links in it.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { TulvFileSystem } = require('../..');

const R = '/acme/docs';
const SEED = {
  'a.txt': 'alpha',
  'keep.txt': 'keep',
  't/f1': 'one',
  't/f2': 'two',
  't/d1/x': 'x',
  't/d1/deep/y': 'y',
  't/d2/z': 'z',
};
const LINKS = {
  'to-a': 'a.txt',
  'to-t': 't',
  't/ln': 'f1',
  't/dang': '../nowhere',
};

let server;
let fs;

before(async () => {
  server = await startDevServer({
    org: 'acme', repos: ['docs', 'other'], apiKey: 'k1',
    seedFiles: { ...SEED, 'run.sh': 'echo\n' }, seedLinks: LINKS, seedModes: { 'run.sh': 0o755 },
  });
  fs = new TulvFileSystem({
    org: 'acme', apiKey: 'k1', repos: [{ name: 'docs' }, { name: 'other' }],
    apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
  });
});

after(async () => {
  if (server) await server.stop();
});

async function rejectsWith(promise, message, what = message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof Error, what);
    assert.strictEqual(e.message, message, what);
    assert.strictEqual(e.code, 'GenericFailure', what);
    return true;
  }, what);
}

// The tree below `dir` as { relative path: content, link target as '-> t', or '/' for a directory }.
async function snapshot(dir) {
  const out = {};
  const pending = [''];
  while (pending.length > 0) {
    const rel = pending.pop();
    for (const e of await fs.readdirWithFileTypes(rel ? `${dir}/${rel}` : dir)) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory) {
        out[r] = '/';
        pending.push(r);
      } else if (e.isSymbolicLink) {
        out[r] = `-> ${await fs.readlink(`${dir}/${r}`)}`;
      } else {
        out[r] = await fs.readText(`${dir}/${r}`);
      }
    }
  }
  return out;
}

const T = {
  'f1': 'one', 'f2': 'two', 'd1': '/', 'd1/x': 'x', 'd1/deep': '/', 'd1/deep/y': 'y',
  'd2': '/', 'd2/z': 'z', 'ln': '-> f1', 'dang': '-> ../nowhere',
};

test('cp of a file copies the content, links followed, modes not carried', async () => {
  assert.strictEqual(await fs.cp(`${R}/a.txt`, `${R}/c/new/a.txt`), undefined);
  assert.strictEqual(await fs.readText(`${R}/c/new/a.txt`), 'alpha');
  // Through a link: a regular file with the target's content.
  await fs.cp(`${R}/to-a`, `${R}/c/from-link`, false);
  const st = await fs.lstat(`${R}/c/from-link`);
  assert.strictEqual(st.isFile, true);
  assert.strictEqual(await fs.readText(`${R}/c/from-link`), 'alpha');
  await fs.cp(`${R}/run.sh`, `${R}/c/run.sh`);
  assert.strictEqual((await fs.stat(`${R}/c/run.sh`)).mode, 0o644);
  // Onto an existing file: replaced.
  await fs.cp(`${R}/keep.txt`, `${R}/c/new/a.txt`);
  assert.strictEqual(await fs.readText(`${R}/c/new/a.txt`), 'keep');
  assert.strictEqual(await fs.readText(`${R}/a.txt`), 'alpha');

  await rejectsWith(fs.cp(`${R}/a.txt`, `${R}/c/new`), `path is a directory: ${R}/c/new`);
  await rejectsWith(fs.cp(`${R}/missing`, `${R}/c/m`), `path not found: ${R}/missing`);
  await rejectsWith(fs.cp(`${R}/./t`, `${R}/c/t`), `path is a directory: ${R}/./t`);
  await rejectsWith(fs.cp(`${R}/t`, `${R}/c/t`, false), `path is a directory: ${R}/t`);
  assert.strictEqual(await fs.exists(`${R}/c/t`), false);
});

test('cp of a tree recreates directories, files and links, links as links', async () => {
  assert.strictEqual(await fs.cp(`${R}/t`, `${R}/t-copy`, true), undefined);
  assert.deepStrictEqual(await snapshot(`${R}/t-copy`), T);
  assert.strictEqual((await fs.lstat(`${R}/t-copy/ln`)).isSymbolicLink, true);
  assert.strictEqual((await fs.lstat(`${R}/t-copy/dang`)).isSymbolicLink, true);
  assert.strictEqual((await fs.stat(`${R}/t-copy/d1/deep`)).mode, 0o755);
  // The copy's link points into the copy.
  assert.strictEqual(await fs.realpath(`${R}/t-copy/ln`), `${R}/t-copy/f1`);
  // Through a link to the tree, and an empty directory.
  await fs.mkdir(`${R}/empty`);
  await fs.cp(`${R}/to-t`, `${R}/t-via-link`, true);
  assert.deepStrictEqual(await snapshot(`${R}/t-via-link`), T);
  await fs.cp(`${R}/empty`, `${R}/empty-copy`, true);
  assert.deepStrictEqual(await fs.readdir(`${R}/empty-copy`), []);
});

test('cp of a tree refuses an existing destination, a missing parent and its own subtree', async () => {
  await fs.mkdir(`${R}/taken`);
  await rejectsWith(fs.cp(`${R}/t`, `${R}/taken`, true), `path already exists: ${R}/taken`);
  assert.deepStrictEqual(await fs.readdir(`${R}/taken`), []);
  await rejectsWith(fs.cp(`${R}/t`, `${R}/no/parent`, true), `path not found: ${R}/no`);
  assert.strictEqual(await fs.exists(`${R}/no`), false);

  // Into itself, also when a link or ".." hides it; nothing is made.
  const table = [
    [`${R}/t`, `${R}/t/inner`],
    [`${R}/t`, `${R}/t/d1/deep/inner`],
    [`${R}/t`, `${R}/to-t/inner`],
    [`${R}/to-t`, `${R}/t/d2/../inner`],
    [R, `${R}/t/whole`],
  ];
  for (const [from, to] of table) {
    await rejectsWith(fs.cp(from, to, true), `invalid argument: cannot copy ${from} into itself, ${to}`);
  }
  assert.deepStrictEqual(await snapshot(`${R}/t`), T);
  // Onto itself: the destination exists.
  await rejectsWith(fs.cp(`${R}/t`, `${R}/t`, true), `path already exists: ${R}/t`);
  // A sibling whose name starts with the source's name is not inside it.
  await fs.cp(`${R}/t/d2`, `${R}/t/d2x`, true);
  assert.deepStrictEqual(await snapshot(`${R}/t/d2x`), { z: 'z' });
  await fs.rm(`${R}/t/d2x`, true);
});

test('mv renames files, directories and links as themselves', async () => {
  await fs.cp(`${R}/t`, `${R}/m`, true);
  assert.strictEqual(await fs.mv(`${R}/m/f1`, `${R}/m/d2/f1-moved`), undefined);
  assert.strictEqual(await fs.exists(`${R}/m/f1`), false);
  assert.strictEqual(await fs.readText(`${R}/m/d2/f1-moved`), 'one');
  await fs.mv(`${R}/m/d1`, `${R}/m/d1-moved`);
  assert.deepStrictEqual(await snapshot(`${R}/m/d1-moved`), { x: 'x', deep: '/', 'deep/y': 'y' });
  // A final link moves as the link; links in the parents are followed.
  await fs.mv(`${R}/m/ln`, `${R}/to-t/../m/ln2`);
  assert.strictEqual((await fs.lstat(`${R}/m/ln2`)).isSymbolicLink, true);
  assert.strictEqual(await fs.readlink(`${R}/m/ln2`), 'f1');

  await rejectsWith(fs.mv(`${R}/nope/x`, `${R}/also/nope`), `path not found: ${R}/nope`);
  await rejectsWith(fs.mv(`${R}/m/f2`, `${R}/nope/x`), `path not found: ${R}/nope`);
  await rejectsWith(fs.mv(`${R}/m`, `${R}/m/d2/inside`),
                    "invalid argument: cannot move 'm' into itself");
  await rejectsWith(fs.mv(`${R}/m/f2`, '/acme/other/f2'), "'rename across repositories' is not supported");
  // A relative text fails when its parent text is resolved.
  await rejectsWith(fs.mv('m/f2', `${R}/x`), "invalid argument: path must be absolute, got 'm'");
  assert.strictEqual(await fs.readText(`${R}/m/f2`), 'two');
  // A missing source is named as the caller named it, or as the walk reached it through a link.
  await rejectsWith(fs.mv(`${R}/m/missing`, `${R}/m/x`), `path not found: ${R}/m/missing`);
  await rejectsWith(fs.mv(`${R}/to-t/missing`, `${R}/m/x`), `path not found: ${R}/t/missing`);
  assert.strictEqual(await fs.exists(`${R}/m/x`), false);
  await assert.rejects(fs.mv(R, '/acme/renamed'), { code: 'GenericFailure' });
  assert.strictEqual(await fs.exists(`${R}/a.txt`), true);
});

test('rm removes files, links as links, and with the flag whole trees', async () => {
  await fs.cp(`${R}/t`, `${R}/r`, true);
  await fs.symlink('r', `${R}/to-r`);
  assert.strictEqual(await fs.rm(`${R}/r/f1`), undefined);
  assert.strictEqual(await fs.exists(`${R}/r/f1`), false);
  // The link to a directory goes, with or without the flag; the directory stays.
  await fs.rm(`${R}/to-r`, true);
  assert.strictEqual(await fs.exists(`${R}/to-r`), false);
  assert.strictEqual((await fs.stat(`${R}/r`)).isDirectory, true);
  // A dangling link is removed as itself.
  await fs.rm(`${R}/r/dang`);
  assert.strictEqual(await fs.exists(`${R}/r/d1`), true);

  await rejectsWith(fs.rm(`${R}/r/d2`), `path is a directory: ${R}/r/d2`);
  await fs.mkdir(`${R}/r/empty`);
  await rejectsWith(fs.rm(`${R}/r/empty`, false, true), `path is a directory: ${R}/r/empty`);
  await fs.rm(`${R}/r/empty`, true);
  assert.strictEqual(await fs.exists(`${R}/r/empty`), false);
  assert.strictEqual(await fs.rm(`${R}/r`, true), undefined);
  assert.strictEqual(await fs.exists(`${R}/r`), false);
  // The link's target was not touched through the tree walk of a sibling copy.
  assert.deepStrictEqual(await snapshot(`${R}/t`), T);
});

test('rm with force ignores only a missing path', async () => {
  assert.strictEqual(await fs.rm(`${R}/missing`, false, true), undefined);
  assert.strictEqual(await fs.rm(`${R}/missing/deeper`, true, true), undefined);
  await rejectsWith(fs.rm(`${R}/missing`), `path not found: ${R}/missing`);
  await rejectsWith(fs.rm(`${R}/missing`, true, false), `path not found: ${R}/missing`);
  // Every other error rejects, force or not.
  await rejectsWith(fs.rm('relative', true, true), "invalid argument: path must be absolute, got 'relative'");
  await rejectsWith(fs.rm('/..', false, true), 'invalid argument: cannot navigate above root directory');
  await fs.mkdir(`${R}/dir-f`);
  await rejectsWith(fs.rm(`${R}/dir-f`, false, true), `path is a directory: ${R}/dir-f`);
  await fs.rm(`${R}/dir-f`, true, true);
});

test('rm -r of a repository, the organisation or the root is refused and removes nothing', async () => {
  const before = await snapshot(R);
  const repo = 'it is the root directory of repository acme/docs';
  const table = [[R, repo], [`${R}/`, repo], ['/acme/docs/t/..', repo],
                 ['/acme', 'it is the directory of organisation acme'], ['/', 'it is the root directory']];
  for (const [p, why] of table) {
    await rejectsWith(fs.rm(p, true), `invalid argument: cannot remove ${p}: ${why}`);
    await rejectsWith(fs.rm(p, true, true), `invalid argument: cannot remove ${p}: ${why}`);
  }
  await rejectsWith(fs.rm(R), `path is a directory: ${R}`);
  assert.deepStrictEqual(await snapshot(R), before);
  assert.deepStrictEqual(await fs.readdir('/acme'), ['docs', 'other']);
});

test('refused arguments throw at once and touch nothing', async () => {
  // Each row: call, code, message.
  const table = [
    [() => fs.rm(`${R}/keep.txt`, 'yes'), 'BooleanExpected',
     'recursive: expected a boolean, got a string'],
    [() => fs.rm(`${R}/keep.txt`, false, 1), 'BooleanExpected',
     'force: expected a boolean, got a number'],
    [() => fs.cp(`${R}/keep.txt`, `${R}/k2`, 'r'), 'BooleanExpected',
     'recursive: expected a boolean, got a string'],
    [() => fs.cp(`${R}/keep.txt`), 'StringExpected', 'dest: expected a string, got undefined'],
    [() => fs.mv(1, `${R}/k2`), 'StringExpected', 'src: expected a string, got a number'],
  ];
  for (const [call, code, message] of table) {
    assert.throws(call, (e) => e.code === code && e.message === message, message);
  }
  assert.strictEqual(await fs.readText(`${R}/keep.txt`), 'keep');
  assert.strictEqual(await fs.exists(`${R}/k2`), false);
});
