'use strict';
// The README's code, taken from README.md as it stands and used as a newcomer would: every
// JavaScript or TypeScript snippet compiles under strict TypeScript, and each is run. The Usage
// example runs against the test service started with the README's command line (its fixed ports
// swapped for free ones), from the clone's root folder, with the test playing the other writer by
// the commands the README shows.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { startDevServer } = require('../../testing/server/dev_server.js');
const { installInto, compileStrict } = require('./ts_compile.js');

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

// Every fenced block, with its language and the title of the section it sits in.
function fencedBlocks() {
  return [...readme.matchAll(/^```(\S*)\n([\s\S]*?)^```$/gm)].map((m) => {
    const heading = [...readme.slice(0, m.index).matchAll(/^#+ (.*)$/gm)].pop();
    return { lang: m[1], code: m[2], section: heading ? heading[1] : '' };
  });
}

const SCRIPT = { js: '.cjs', javascript: '.cjs', cjs: '.cjs', mjs: '.mjs', ts: '.mts',
  typescript: '.mts', mts: '.mts', cts: '.cts' };
// The snippets this file runs, by section; a new one needs its run here.
const RUN_HERE = ['Usage'];

// The indented lines that are JSON commands, with the given change id in place of CHANGE.
function commandsShown(text, change) {
  return text.split('\n').filter((line) => /^ {4}\{"cmd":/.test(line))
    .map((line) => JSON.parse(line.trim().replaceAll('CHANGE', change)));
}

test('every JavaScript or TypeScript snippet of the README is one this file runs', () => {
  const blocks = fencedBlocks();
  for (const b of blocks) {
    assert.ok(b.lang === 'sh' || b.lang in SCRIPT,
              `a fenced block of "${b.section}" names its language: "${b.lang}"`);
  }
  assert.deepStrictEqual(blocks.filter((b) => b.lang in SCRIPT).map((b) => b.section), RUN_HERE);
  // Indented blocks are for commands and output; code in one would escape the checks here.
  const code = /\brequire\(|^\s*import |\bnew TulvFileSystem|\bawait /;
  const indentedCode = readme.split('\n').filter((line) => /^ {4}/.test(line) && code.test(line));
  assert.deepStrictEqual(indentedCode, []);
});

test('the built-in ignore rules the README lists are the ones the module applies', () => {
  const source = nodeFs.readFileSync(path.join(root, 'src/data/default_ignore_rules.cc'), 'utf8');
  const text = source.match(/R"rules\(([\s\S]*?)\)rules"/)[1];
  const lines = text.split('\n').filter((l) => l !== '' && !l.startsWith('#'));
  const ignored = section('Ignored paths');
  const from = ignored.indexOf('The built-in rules');
  const to = ignored.indexOf('A `.tulvignore` file itself is never ignored');
  assert.ok(from >= 0 && to > from, 'the README lists the built-in rules, then the exception');
  const listed = [...ignored.slice(from, to).matchAll(/`([^`]+)`/g)].map((m) => m[1])
    .filter((rule) => rule !== 'src/data/default_ignore_rules.cc');
  assert.deepStrictEqual(listed.sort(), lines.filter((l) => !l.startsWith('!')).sort());
  assert.deepStrictEqual(lines.filter((l) => l.startsWith('!')), ['!.tulvignore']);
});

// A snippet pasted into a file of the clone's root folder (`require('.')`), or of a project that
// installed the package; for a TypeScript project, its `require` lines become the README's import.
test('every snippet compiles under strict TypeScript as pasted, and in a TypeScript project',
  async () => {
    assert.match(section('Usage'), /import \{ TulvFileSystem \} from 'tulvfs'/);
    const scripts = fencedBlocks().filter((b) => b.lang in SCRIPT);
    assert.ok(scripts.length > 0);
    const dir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'tulvfs-readme-'));
    try {
      installInto(dir);
      for (const f of ['index.js', 'index.d.ts']) {
        nodeFs.symlinkSync(path.join(root, f), path.join(dir, f));
      }
      const files = scripts.flatMap((b, i) => [
        { name: `snippet${i}${SCRIPT[b.lang]}`, code: b.code },
        { name: `snippet${i}-module.mts`,
          code: b.code.replace(/^const (\{[^}]*\}) = require\([^)]*\);.*$/gm,
                               (_, names) => `import ${names} from 'tulvfs';`) },
      ]);
      for (const f of files) nodeFs.writeFileSync(path.join(dir, f.name), f.code);
      const diagnostics = compileStrict(files.map((f) => path.join(dir, f.name)),
                                        path.join(dir, 'out'));
      assert.deepStrictEqual(diagnostics, [], `snippets by section: ${
        scripts.map((b, i) => `${i} "${b.section}"`).join(', ')}`);
    } finally {
      nodeFs.rmSync(dir, { recursive: true, force: true });
    }
  });

// Runs the Usage example as the README starts it and plays the other writer; `beforeOther` runs
// once the example follows its new change, before the other writer's commands.
async function runUsageExample(beforeOther = async () => {}) {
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
    await beforeOther(server);
    // A snapshot made before the watcher's streams open is caught up, so once is enough.
    for (const c of commands) await server.command(c);
    const event = await lineMatching(/^changed by another writer: /);
    assert.strictEqual(event, promised);
  } finally {
    child.kill();
    await exited;
    await server.stop();
  }
}

test('the README\'s Usage example runs against the test service as the README starts it',
  { timeout: 120000 }, () => runUsageExample());

// The other writer's commit comes before the change-operation watcher has its operation (its
// stream not open yet): the example still prints the path, not the whole repository.
test('the Usage example prints the path when the other writer commits before the watchers\' streams open',
  { timeout: 120000 }, () => runUsageExample(async (server) => {
    await server.command({ cmd: 'park', method: 'WatchChangeOps', count: 1 });
    await server.command({ cmd: 'end_streams', method: 'WatchChangeOps', code: 'UNAVAILABLE' });
    const { reached } = await server.command({ cmd: 'wait_parked', method: 'WatchChangeOps', count: 1 });
    assert.ok(reached, 'the change-operation watcher never opened its stream again');
  }));
