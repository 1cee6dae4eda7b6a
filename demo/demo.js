'use strict';
// The file system is not usable yet: this shows that the addon loads into Node.
const tulvfs = require('..');

console.log('tulvfs addon loaded; exports:', Object.keys(tulvfs));
