// Wrong uses that must not compile, one to a line, each marked "refused"; no other line may have
// an error.
import { TulvFileSystem } from 'tulvfs';
import type { JsRepoConfig } from 'tulvfs';

const fs = new TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [] });
await fs.writeBytes('/acme/site/a.bin', 'text, not bytes'); // refused: text where bytes belong
const both: JsRepoConfig = { name: 'site', bookmark: 'main', changeId: 'k'.repeat(32) }; // refused: a bookmark and a change id
new TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [], telemetry: { logLevel: 'INFO' } }); // refused: the case of a level
new TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [], telemetry: { logLevel: 'verbose' } }); // refused: no such level
const atBookmark: JsRepoConfig = { name: 'site', bookmark: 'main', readOnly: true };
const atChange: JsRepoConfig = { name: 'site', changeId: 'k'.repeat(32) };
console.log(both, atBookmark, atChange);
