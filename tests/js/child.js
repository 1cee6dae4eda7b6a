'use strict';
// Runs a script in a child Node process, so that a crash, an exit or a hang ends one case.
const { spawn } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(root, process.env.BUILD_DIR || 'build');

// The line that loads an addon as the package loader does (deep binding); `addon` is the file
// name in the build folder: "tulvfs.node" or the test addon "tulvfs_test.node".
function loader(addon = 'tulvfs.node') {
  const file = JSON.stringify(path.join(buildDir, addon));
  return `const m = { exports: {} };
    process.dlopen(m, ${file}, require('node:os').constants.dlopen.RTLD_NOW |
                   require('node:os').constants.dlopen.RTLD_DEEPBIND);
    const tulvfs = m.exports;`;
}

// The test addon in this process: the binding plus the hooks tests inspect it with (such as
// `recordedOpId`, which shows what the realtime watchers hold), loaded as `loader` does.
function testAddon() {
  const m = { exports: {} };
  process.dlopen(m, path.join(buildDir, 'tulvfs_test.node'),
    require('node:os').constants.dlopen.RTLD_NOW | require('node:os').constants.dlopen.RTLD_DEEPBIND);
  return m.exports;
}

// Resolves to { code, signal, stdout, stderr }; the child is killed after `timeoutMs`.
function runChild(script, { env = {}, timeoutMs = 30000, args = [] } = {}) {
  const childEnv = { ...process.env };
  delete childEnv.NO_COLOR;
  delete childEnv.FORCE_COLOR;
  delete childEnv.TULV_BACKTRACE;
  delete childEnv.NODE_TEST_CONTEXT;
  Object.assign(childEnv, env);
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [...args, '-e', script], { env: childEnv });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; child.kill('SIGKILL'); }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, timedOut });
    });
  });
}

module.exports = { root, buildDir, loader, testAddon, runChild };
