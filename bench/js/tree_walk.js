'use strict';
// What the walk benchmarks share: a tree of folders of files as the service's seed (or as a
// folder on the local disk), and the walk they time, `readdir` of every folder and `stat` of
// every entry with a fixed number of calls in flight (a worker takes the next call as soon as one
// of its own returns).
const fs = require('node:fs');
const path = require('node:path');

// The relative path of file `i` of `files` in folders of `perFolder`, the folders spread below
// the root `perFolder` to a folder: d0/f0.txt ... for up to perFolder² files, d0/s0/f0.txt ...
// beyond.
function folderTreePath(i, files, perFolder) {
  const folders = Math.ceil(files / perFolder);
  const folder = Math.floor(i / perFolder);
  const dir = folders > perFolder ? `d${Math.floor(folder / perFolder)}/s${folder % perFolder}`
                                  : `d${folder}`;
  return `${dir}/f${i % perFolder}.txt`;
}

// `files` files (path -> text) in the shape of `folderTreePath`.
function folderTree(files, perFolder = 100) {
  const out = {};
  for (let i = 0; i < files; i++) out[folderTreePath(i, files, perFolder)] = `${i}\n`;
  return out;
}

// The same shape as empty files below `dir` (a `stat` reads no content, and empty files take no
// blocks).
function writeFolderTree(dir, files, perFolder = 100) {
  let madeDir = '';
  for (let i = 0; i < files; i++) {
    const file = path.join(dir, folderTreePath(i, files, perFolder));
    const parent = path.dirname(file);
    if (parent !== madeDir) {
      fs.mkdirSync(parent, { recursive: true });
      madeDir = parent;
    }
    fs.closeSync(fs.openSync(file, 'w'));
  }
}

// Walks `root` through `tfs` (its `readdir` and `stat`), `inFlight` calls at once; resolves to the
// number of files met. `isDirectory` reads a `stat` result.
function walk(tfs, root, inFlight = 64, isDirectory = (stats) => stats.isDirectory) {
  return new Promise((resolve, reject) => {
    // Last in, first out: the calls waiting stay few (a folder's entries at a time), so the
    // walk's own memory does not grow with the tree.
    const calls = [{ dir: root }];
    let running = 0;
    let files = 0;
    let failed = false;
    const run = async (call) => {
      if (call.dir !== undefined) {
        for (const name of await tfs.readdir(call.dir)) calls.push({ path: `${call.dir}/${name}` });
      } else if (isDirectory(await tfs.stat(call.path))) {
        calls.push({ dir: call.path });
      } else {
        files++;
      }
    };
    const next = () => {
      while (!failed && running < inFlight && calls.length) {
        running++;
        run(calls.pop()).then(() => {
          running--;
          if (!calls.length && !running) resolve(files);
          else next();
        }, (error) => {
          failed = true;
          reject(error);
        });
      }
    };
    next();
  });
}

// The same walk over the local disk with node:fs.
function walkLocal(root, inFlight = 64) {
  return walk(fs.promises, root, inFlight, (stats) => stats.isDirectory());
}

module.exports = { folderTree, writeFolderTree, walk, walkLocal };
