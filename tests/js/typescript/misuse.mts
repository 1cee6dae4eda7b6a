// One wrong use that must not compile: text where bytes belong.
import { TulvFileSystem } from 'tulvfs';

const fs = new TulvFileSystem({ org: 'acme', apiKey: 'k', repos: [] });
await fs.writeBytes('/acme/site/a.bin', 'text, not bytes'); // the only error
