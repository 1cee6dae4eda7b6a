'use strict';
// Loads the native addon from the build folder.
//
// The addon is opened with RTLD_DEEPBIND: Node's own binary exports its bundled TLS and DNS
// libraries unversioned, and without deep binding the addon's gRPC would resolve some of their
// functions to Node's copies and others to the system's, whose structures differ (name
// resolution then hangs). Deep binding makes the addon and the libraries it pulls in bind among
// themselves first, while Node-API calls still reach Node.
//
// The classes are assigned to `exports` one by one, in the form Node's ESM loader recognises in a
// CommonJS module, so that `import { TulvFileSystem } from 'tulvfs'` finds them as named exports.
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const file = path.join(__dirname, 'build', 'tulvfs.node');

function load() {
  const addon = { exports: {} };
  try {
    process.dlopen(addon, file, os.constants.dlopen.RTLD_NOW | os.constants.dlopen.RTLD_DEEPBIND);
  } catch (e) {
    // Without its install script (npm install --ignore-scripts, or an npm that holds scripts
    // back) the package has no addon; dlopen alone would only say "cannot open shared object".
    if (!nodeFs.existsSync(file)) {
      throw new Error(
        `tulvfs: the native addon is not built (${file} is missing): its install script did ` +
          'not run. Build it with `npm rebuild tulvfs --foreground-scripts` (it compiles for ' +
          'several minutes), or with `npm run build` in a source checkout',
        { cause: e },
      );
    }
    if (/cannot open shared object file/.test(e.message)) {
      throw new Error(
        `tulvfs: a library the addon links is missing: ${e.message}. The addon needs the ` +
          'runtime libraries it was built against (gRPC, protobuf, curl, OpenSSL, zstd, lz4, ' +
          'fmt, libdw) to stay installed; reinstall them, or rebuild with `npm rebuild tulvfs`',
        { cause: e },
      );
    }
    throw e;
  }
  return addon.exports;
}

const addon = load();
exports.TulvFileSystem = addon.TulvFileSystem;
exports.TulvFileSystemWatcher = addon.TulvFileSystemWatcher;
