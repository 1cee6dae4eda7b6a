// A strict TypeScript program over the whole module, through its named ESM exports: every method
// of both classes with the argument and result types index.d.ts declares. typescript.test.js
// compiles it and runs it against the test service (addresses in argv); it prints "ok".
import assert from 'node:assert/strict';
import { TulvFileSystem, TulvFileSystemWatcher } from 'tulvfs';
import type {
  ChangeInfo, ChangeOidResult, DirEntry, FileStats, JsTulvFileSystemConfig, LogRecord, Metadata,
  WatchEvent,
} from 'tulvfs';

const [rest, grpc] = process.argv.slice(2);
const R = '/acme/site';
const config: JsTulvFileSystemConfig = {
  org: 'acme', apiKey: 'k', repos: [{ name: 'site', readOnly: false }], mountedRepos: 'all',
  apiBaseUrl: rest, vcsUrl: `http://${grpc}`, telemetry: { logLevel: 'info' },
};
const levels: LogRecord['level'][] = [];
const fs = new TulvFileSystem(config, (record: LogRecord) => { levels.push(record.level); });

// Bytes from any view: a Uint8Array, a DataView over part of a buffer, a Buffer.
await fs.writeBytes(`${R}/b.bin`, new Uint8Array([1, 2, 3]));
await fs.appendBytes(`${R}/b.bin`, new DataView(new Uint8Array([9, 4, 5, 9]).buffer, 1, 2));
await fs.appendBytes(`${R}/b.bin`, Buffer.from([6]));
const bytes: Buffer = await fs.readBytes(`${R}/b.bin`);
assert.equal(bytes.toString('hex'), '010203040506');

await fs.writeText(`${R}/a.txt`, 'ab', null);
await fs.appendText(`${R}/a.txt`, '63', 'hex');
const text: string = await fs.readText(`${R}/a.txt`, 'utf8');
assert.equal(text, 'abc');
const found: boolean = await fs.exists(`${R}/a.txt`);
assert.ok(found);

await fs.mkdir(`${R}/d/e`, true);
await fs.cp(`${R}/a.txt`, `${R}/d/e/a.txt`, null);
await fs.mv(`${R}/d/e/a.txt`, `${R}/d/c.txt`);
await fs.symlink('c.txt', `${R}/d/link`);
const target: string = await fs.readlink(`${R}/d/link`);
const real: string = await fs.realpath(`${R}/d/link`);
assert.deepEqual([target, real], ['c.txt', `${R}/d/c.txt`]);
const stats: FileStats = await fs.stat(`${R}/d/link`);
const linkStats: FileStats = await fs.lstat(`${R}/d/link`);
assert.deepEqual([stats.isFile, linkStats.isSymbolicLink, stats.size], [true, true, 3]);
await fs.chmod(`${R}/d/c.txt`, 0o755);
await fs.utimes(`${R}/d/c.txt`, Date.now(), Date.now());
const names: string[] = await fs.readdir(`${R}/d`);
const entries: DirEntry[] = await fs.readdirWithFileTypes(`${R}/d`);
assert.deepEqual([names.sort(), entries.filter((e) => e.isDirectory).map((e) => e.name)],
                 [['c.txt', 'e', 'link'], ['e']]);
await fs.rm(`${R}/d`, true, null);
await fs.rm(`${R}/missing`, null, true);
await assert.rejects(fs.link(`${R}/a.txt`, `${R}/hard`), /hard links/);

await fs.setMetadata(`${R}/a.txt`, { owner: 'web', flag: null, skipped: undefined });
const metadata: Metadata = await fs.getMetadata(`${R}/a.txt`);
assert.equal(metadata.owner, 'web');
await fs.clearMetadata(`${R}/a.txt`);

const current: ChangeInfo = await fs.currentChange('site');
await fs.createBookmark('site', 'ts');
await fs.moveBookmark('site', 'ts', current.changeId);
const bookmarks: string[] = await fs.listBookmarks('site');
assert.ok(bookmarks.includes('ts'));
const started: ChangeOidResult = await fs.newChange('site', 'ts', undefined, 'next');
const changes: ChangeInfo[] = await fs.listChanges('site', 10);
assert.ok(changes.some((c) => c.changeId === started.changeOid));
const edited: ChangeOidResult = await fs.editChange('site', null, current.changeId);
assert.equal(edited.changeOid, current.changeId);

const resolved: string = fs.resolvePath('/acme', 'site/./x/../a.txt');
const all: [] = fs.getAllPaths();
assert.deepEqual([resolved, all], ['/acme/site/a.txt', []]);

const watcher: TulvFileSystemWatcher = fs.watch();
await watcher.close();
const event: WatchEvent | null = await watcher.next();
assert.equal(event, null);
console.log('ok');
