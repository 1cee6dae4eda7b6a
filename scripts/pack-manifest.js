'use strict';
// npm's prepack and postpack steps: the packed package.json keeps only the scripts an installed
// package can run. The others (build, demo, test, bench and these two) need the source
// checkout's bootstrap, tests, demo and test service, which the package does not hold.
//   node scripts/pack-manifest.js strip     before packing: package.json loses those scripts
//   node scripts/pack-manifest.js restore   after packing: package.json is the checkout's again
// The checkout's package.json waits in .package.json.orig meanwhile; a pack that failed before
// its restore left it there, and the next strip puts it back first.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const manifest = path.join(root, 'package.json');
const kept = path.join(root, '.package.json.orig');

// Scripts whose files are in the package, by name.
const PACKED_SCRIPTS = ['install'];

function restore() {
  if (fs.existsSync(kept)) fs.renameSync(kept, manifest);
}

function strip() {
  restore();
  const text = fs.readFileSync(manifest, 'utf8');
  const pkg = JSON.parse(text);
  const scripts = {};
  for (const name of PACKED_SCRIPTS) {
    if (pkg.scripts && name in pkg.scripts) scripts[name] = pkg.scripts[name];
  }
  pkg.scripts = scripts;
  fs.writeFileSync(kept, text);
  fs.writeFileSync(manifest, `${JSON.stringify(pkg, null, 2)}\n`);
}

const steps = { strip, restore };
const step = steps[process.argv[2]];
if (!step) {
  console.error('usage: node scripts/pack-manifest.js strip|restore');
  process.exit(2);
}
step();
