'use strict';
// A minute with tulvfs: starts the test service `tulv-dev-server` with a small repository, mounts
// it as a TulvFileSystem and walks through the main job, printing each step. Run by
// `npm run demo` (which builds first) or, after a build, `node demo/demo.js`.
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDevServer } = require('../testing/server/dev_server.js');
const { TulvFileSystem } = require('..');

const ORG = 'acme';
const REPO = 'site';
const R = `/${ORG}/${REPO}`;

// The repository the service starts with.
const FILES = {
  'README.md': '# Site\n\nThe acme web site.\n',
  '.gitignore': '*.log\n',
  'docs/guide.md': '# Guide\n\nStart here.\n',
  'docs/faq.md': '# FAQ\n',
  'src/index.js': "console.log('hello');\n",
  'src/lib/util.js': 'module.exports = {};\n',
  'assets/logo.png': Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff]),
  'server.log': 'an ignored file the repository holds anyway\n',
  'notes.txt': 'a\nb\nc\n',
};
const LINKS = { 'latest': 'docs/guide.md' };
// Two writers changed the middle line of notes.txt differently: the change holds a conflict.
const CONFLICT = { path: 'notes.txt', adds: ['a\nB from Ann\nc\n', 'a\nB from Bob\nc\n'], removes: ['a\nb\nc\n'] };

// Log records the callback received since the last step; printed ahead of the next one.
const logs = [];

function step(title) {
  for (const r of logs.splice(0)) {
    console.log(`  [log ${r.level}] ${r.target}: ${r.message} ${JSON.stringify(r.fields)}`);
  }
  if (title) console.log(`\n== ${title}`);
}

// One value on one line; texts as JSON strings, so that line breaks show.
function show(label, value) {
  console.log(`  ${label}: ${JSON.stringify(value)}`);
}

// A text over several lines, indented.
function showLines(label, text) {
  console.log(`  ${label}:`);
  for (const line of text.replace(/\n$/, '').split('\n')) console.log(`    | ${line}`);
}

// Stats with the mode in octal and the time readable.
function statsText({ isFile, isDirectory, isSymbolicLink, mode, size, mtime }) {
  const kind = isFile ? 'file' : isDirectory ? 'directory' : isSymbolicLink ? 'link' : '?';
  return `${kind}, ${size} bytes, mode 0o${mode.toString(8)}, modified ${new Date(mtime).toISOString()}`;
}

// The files of a change as the service holds them.
async function serviceFiles(server, change) {
  return (await server.command({ cmd: 'get_change', repo: REPO, change })).files;
}

async function main(server) {
  // The log callback receives the events of the methods' work at the configured level or above,
  // on the JavaScript thread; it does not keep the process alive.
  const fs = new TulvFileSystem(
    {
      org: ORG, apiKey: 'demo-key', repos: [{ name: REPO }],
      apiBaseUrl: server.rest, vcsUrl: `http://${server.grpc}`,
      telemetry: { logLevel: 'info' },
    },
    (record) => logs.push(record),
  );
  console.log(`mounted ${R} from the test service at ${server.grpc}`);

  step('list');
  show('readdir /', await fs.readdir('/'));
  show('readdir /acme', await fs.readdir('/acme'));
  const kind = (e) => (e.isDirectory ? 'directory' : e.isSymbolicLink ? 'link' : 'file');
  const entries = (await fs.readdirWithFileTypes(R)).map((e) => `${e.name} (${kind(e)})`);
  show(`readdirWithFileTypes ${R}`, entries.sort());

  step('read');
  show('readText README.md', await fs.readText(`${R}/README.md`));
  const logo = await fs.readBytes(`${R}/assets/logo.png`);
  show('readBytes assets/logo.png', `${logo.length} bytes: ${logo.toString('hex')}`);
  show('readText server.log (ignored, read from the service)', await fs.readText(`${R}/server.log`));
  show('readlink latest', await fs.readlink(`${R}/latest`));
  show('realpath latest', await fs.realpath(`${R}/latest`));
  show('readText latest (follows the link)', await fs.readText(`${R}/latest`));
  showLines('readText notes.txt (conflicted: both sides, with markers)', await fs.readText(`${R}/notes.txt`));

  // A watcher reports what another writer snapshots into the change this instance follows, in a
  // repository it has used: here the reads above opened the repository's two realtime streams,
  // and the change is still the one it started at (its first write will fork its own). The
  // service's external writer adds a file to that change once the streams are open.
  step('watch');
  const watcher = fs.watch();
  for (const method of ['WatchChangeOps', 'WatchEvoLog']) {
    const { reached } = await server.command({ cmd: 'wait_open_streams', method, count: 1, timeout_ms: 30000 });
    if (!reached) throw new Error(`the realtime stream ${method} did not open`);
  }
  const written = Buffer.from('written by someone else\n').toString('base64');
  await server.command({ cmd: 'apply', repo: REPO, ops: [{ createFile: { path: 'docs/news.md', data: written } }] });
  await server.command({ cmd: 'snapshot', repo: REPO, message: 'another writer' });
  show('another writer added docs/news.md; watcher.next()', await watcher.next());
  show('readText docs/news.md', await fs.readText(`${R}/docs/news.md`));
  await watcher.close();
  show('after close, watcher.next()', await watcher.next());

  step('write, append, mkdir');
  await fs.writeText(`${R}/docs/changelog.md`, '# Changelog\n');
  await fs.appendText(`${R}/docs/changelog.md`, '- demo run\n');
  show('writeText, appendText, readText docs/changelog.md', await fs.readText(`${R}/docs/changelog.md`));
  await fs.mkdir(`${R}/assets/icons/small`, true);
  await fs.writeBytes(`${R}/assets/icons/small/dot.bin`, Buffer.from([1, 2, 3]));
  show('mkdir -p assets/icons/small, writeBytes dot.bin, readdir', await fs.readdir(`${R}/assets/icons/small`));
  await fs.writeText(`${R}/debug.log`, 'local only\n');
  show('writeText debug.log (ignored: stays local), readText', await fs.readText(`${R}/debug.log`));
  const current = await fs.currentChange(REPO);
  const atService = await serviceFiles(server, current.changeId);
  console.log(`  at the service: changelog.md ${'docs/changelog.md' in atService}, debug.log ${'debug.log' in atService}`);

  step('mv, rm');
  await fs.mv(`${R}/docs/faq.md`, `${R}/docs/questions.md`);
  show('mv docs/faq.md docs/questions.md, readdir docs', (await fs.readdir(`${R}/docs`)).sort());
  await fs.rm(`${R}/src`, true);
  show('rm -r src, exists src', await fs.exists(`${R}/src`));

  step('stat');
  console.log(`  stat docs/changelog.md: ${statsText(await fs.stat(`${R}/docs/changelog.md`))}`);
  console.log(`  stat latest: ${statsText(await fs.stat(`${R}/latest`))}`);
  console.log(`  lstat latest: ${statsText(await fs.lstat(`${R}/latest`))}`);

  step('metadata');
  await fs.setMetadata(`${R}/README.md`, { owner: 'web-team', reviewed: 'yes' });
  const meta = await fs.getMetadata(`${R}/README.md`);
  show('setMetadata, getMetadata README.md', Object.fromEntries(Object.entries(meta).sort()));

  step('bookmark and a new change');
  const before = await fs.currentChange(REPO);
  show('currentChange', before);
  await fs.createBookmark(REPO, 'demo');
  show('createBookmark demo, listBookmarks', (await fs.listBookmarks(REPO)).sort());
  const made = await fs.newChange(REPO, 'demo', undefined, 'demo: next steps');
  show('newChange on bookmark demo', made);
  show('the new change starts from the work so far: exists docs/changelog.md', await fs.exists(`${R}/docs/changelog.md`));
  show('listChanges (at most 3)', (await fs.listChanges(REPO, 3)).map((c) => c.changeId));
  step();
}

async function run() {
  const seed = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'tulvfs-demo-'));
  let server;
  try {
    for (const [name, content] of Object.entries(FILES)) {
      nodeFs.mkdirSync(path.dirname(path.join(seed, name)), { recursive: true });
      nodeFs.writeFileSync(path.join(seed, name), content);
    }
    for (const [name, target] of Object.entries(LINKS)) nodeFs.symlinkSync(target, path.join(seed, name));
    server = await startDevServer({ org: ORG, repos: [REPO], apiKey: 'demo-key', seedDir: seed });
    await server.command({ cmd: 'set_conflicts', repo: REPO, conflicts: [CONFLICT] });
    await main(server);
  } finally {
    nodeFs.rmSync(seed, { recursive: true, force: true });
    if (server) await server.stop();
  }
}

// Neither the instance nor its log callback keeps the event loop alive: once the server has
// stopped, the process ends by itself.
run().then(
  () => console.log('\ndemo finished'),
  (e) => {
    console.error('demo failed:', e);
    process.exitCode = 1;
  },
);
