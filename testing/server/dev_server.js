'use strict';
// Starts `tulv-dev-server` for a JavaScript test and drives its test controls.
//
//   const { startDevServer } = require('../../testing/server/dev_server.js');
//   const server = await startDevServer({ org: 'acme', repos: ['site'], apiKey: 'k' });
//   server.grpc            // "127.0.0.1:PORT"
//   server.rest            // "http://127.0.0.1:PORT/v1"
//   server.repos.site.id   // the repository id every gRPC request carries
//   await server.command({ cmd: 'fail', method: 'GetBlob', count: 1, code: 'UNAVAILABLE' });
//   await server.command({ cmd: 'apply', repo: 'site', change, ops: [
//     { createFile: { path: 'a.txt', data: Buffer.from('hi').toString('base64') } }] });
//   await server.stop();
//
// `seedFiles` ({ path: content }), `seedLinks` ({ path: target }) and `seedModes` ({ path: mode })
// seed every repository from a temporary folder made of them, as `seedDir` does from a folder.
//
// `standingDelayMs` makes every gRPC call and REST request wait that long before it is served
// (the command { cmd: 'standing_delay', ms } changes it later).
//
// Commands are those of testing/server/admin_commands.h; `command` resolves to the answer and
// rejects with its error when the answer says ok: false. The server is found in the build folder
// (BUILD_DIR, else build/) unless `executable` names it.
const { spawn } = require('node:child_process');
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..');

function defaultExecutable() {
  return path.join(path.resolve(root, process.env.BUILD_DIR || 'build'), 'tulv-dev-server');
}

// A temporary folder holding `files`, `links` and the `modes` of some of the files.
function writeSeedDir(files, links = {}, modes = {}) {
  const dir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'tulvfs-seed-'));
  for (const [name, content] of Object.entries(files)) {
    nodeFs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    nodeFs.writeFileSync(path.join(dir, name), content, { mode: modes[name] });
  }
  for (const [name, target] of Object.entries(links)) {
    nodeFs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    nodeFs.symlinkSync(target, path.join(dir, name));
  }
  return dir;
}

async function startDevServer(options = {}) {
  if (options.seedFiles) {
    const seedDir = writeSeedDir(options.seedFiles, options.seedLinks, options.seedModes);
    try {
      // The server has read the folder once it listens.
      return await startDevServer({ ...options, seedFiles: undefined, seedDir });
    } finally {
      nodeFs.rmSync(seedDir, { recursive: true, force: true });
    }
  }
  const args = ['--org', options.org || 'acme', '--api-key', options.apiKey || 'test-api-key'];
  for (const repo of options.repos || ['site']) args.push('--repo', repo);
  if (options.seedDir) args.push('--seed-dir', options.seedDir);
  if (options.grpcListen) args.push('--grpc-listen', options.grpcListen);
  if (options.restListen) args.push('--rest-listen', options.restListen);
  if (options.tls) args.push('--tls-cert', options.tls.cert, '--tls-key', options.tls.key);
  if (options.standingDelayMs !== undefined) {
    args.push('--standing-delay-ms', String(options.standingDelayMs));
  }

  const child = spawn(options.executable || defaultExecutable(), args, {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const pending = new Map();
  let nextId = 1;
  let ready;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const first = new Promise((resolve, reject) => {
    ready = { resolve, reject };
    child.on('error', reject);
    exited.then(({ code, signal }) =>
      reject(new Error(`tulv-dev-server exited before listening (code ${code}, signal ${signal})`)));
  });
  lines.on('line', (line) => {
    let value;
    try {
      value = JSON.parse(line);
    } catch (e) {
      return;
    }
    if (ready) {
      const r = ready;
      ready = null;
      r.resolve(value);
      return;
    }
    const waiter = pending.get(value.id);
    if (!waiter) return;
    pending.delete(value.id);
    if (value.ok) waiter.resolve(value);
    else waiter.reject(new Error(value.error));
  });
  exited.then(() => {
    for (const waiter of pending.values()) waiter.reject(new Error('tulv-dev-server exited'));
    pending.clear();
  });

  const info = await first;
  return {
    ...info,
    process: child,
    command(cmd) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        child.stdin.write(JSON.stringify({ ...cmd, id }) + '\n');
      });
    },
    // Closing standard input stops the server; resolves once it has exited.
    async stop() {
      child.stdin.end();
      return exited;
    },
  };
}

module.exports = { startDevServer };
