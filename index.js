'use strict';
// Loads the native addon from the build folder.
const path = require('node:path');

module.exports = require(path.join(__dirname, 'build', 'tulvfs.node'));
