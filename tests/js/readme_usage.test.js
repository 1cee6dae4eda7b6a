'use strict';
// The README's Usage example, taken from README.md as it stands, run as a newcomer would: against
// the test service started with the README's command line (its fixed ports swapped for free
// ones), from the clone's root folder, with the test playing the other writer by the commands the
// README shows.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const nodeFs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { startDevServer } = require('../../testing/server/dev_server.js');

const root = path.resolve(__dirname, '..', '..');
const readme = nodeFs.readFileSync(path.join(root, 'README.md'), 'utf8');
const README_GRPC = '127.0.0.1:50051';
const README_REST = '127.0.0.1:50052';

function section(title) {
  const start = readme.indexOf(`\n## ${title}\n`);
  assert.ok(start >= 0, `README.md has a section "${title}"`);
  const end = readme.indexOf('\n## ', start + 1);
  return readme.slice(start, end < 0 ? undefined : end);
}

// The indented lines that are JSON commands, with the given change id in place of CHANGE.
function commandsShown(text, change) {
  return text.split('\n').filter((line) => /^ {4}\{"cmd":/.test(line))
    .map((line) => JSON.parse(line.trim().replaceAll('CHANGE', change)));
}

test('the README\'s Usage example runs against the test service as the README starts it',
  { timeout: 120000 }, async () => {
    const trying = section('Trying it against the test service');
    assert.match(trying, /--seed-dir \/tmp\/site/);
    assert.ok(trying.includes(`--grpc-listen ${README_GRPC} --rest-listen ${README_REST}`));
    const seed = trying.match(/echo '([^']*)' > \/tmp\/site\/README\.md/);
    assert.ok(seed, 'the README seeds README.md');
    const example = section('Usage').match(/```js\n([\s\S]*?)```/)[1];
    assert.ok(example.includes(README_GRPC) && example.includes(README_REST));

    const server = await startDevServer({ apiKey: 'k', seedFiles: { 'README.md': `${seed[1]}\n` } });
    const env = { ...process.env };
    delete env.TULV_API_KEY;
    const child = spawn(process.execPath, ['-e', example
      .replaceAll(README_GRPC, server.grpc)
      .replaceAll(`http://${README_REST}/v1`, server.rest)], {
      cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    const lines = readline.createInterface({ input: child.stdout });
    const seen = [];
    const waiters = [];
    lines.on('line', (line) => {
      seen.push(line);
      for (const w of waiters.splice(0)) w();
    });
    const failed = exited.then((code) => { throw new Error(`the example exited (${code}): ${stderr}`); });
    async function lineMatching(pattern) {
      for (;;) {
        const found = seen.find((line) => pattern.test(line));
        if (found) return found;
        await Promise.race([new Promise((resolve) => waiters.push(resolve)), failed]);
      }
    }
    try {
      assert.match(await lineMatching(/README\.md/), /\[ 'README\.md' \]/);
      const change = (await lineMatching(/^writing to change /)).split(' ').pop();
      assert.match(change, /^[k-z]{32}$/);
      const held = await server.command({ cmd: 'get_change', repo: 'site', change });
      assert.strictEqual(held.files['docs/new.md'], `${seed[1]}\n`);

      const commands = commandsShown(trying, change);
      assert.deepStrictEqual(commands.map((c) => c.cmd), ['apply', 'snapshot']);
      const promised = trying.match(/prints `(changed by another writer: [^`]*)`/)[1];
      // A snapshot made before the watcher's streams open is caught up, so once is enough.
      for (const c of commands) await server.command(c);
      const event = await lineMatching(/^changed by another writer: /);
      assert.strictEqual(event, promised);
    } finally {
      child.kill();
      await exited;
      await server.stop();
    }
  });
