'use strict';
// What the walk benchmarks share: a tree of folders of files as the service's seed, and the walk
// they time, `readdir` of every folder and `stat` of every entry with a fixed number of calls in
// flight (a worker takes the next call as soon as one of its own returns).

// `files` files in folders of `perFolder`, the folders spread below the root `perFolder` to a
// folder: d0/f0.txt ... for up to perFolder² files, d0/s0/f0.txt ... beyond.
function folderTree(files, perFolder = 100) {
  const out = {};
  const folders = Math.ceil(files / perFolder);
  const nested = folders > perFolder;
  for (let i = 0; i < files; i++) {
    const folder = Math.floor(i / perFolder);
    const dir = nested ? `d${Math.floor(folder / perFolder)}/s${folder % perFolder}` : `d${folder}`;
    out[`${dir}/f${i % perFolder}.txt`] = `${i}\n`;
  }
  return out;
}

// Walks `root`, `inFlight` calls at once; resolves to the number of files met.
function walk(tfs, root, inFlight = 64) {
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
      } else if ((await tfs.stat(call.path)).isDirectory) {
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

module.exports = { folderTree, walk };
