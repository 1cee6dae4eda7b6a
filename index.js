'use strict';
// Loads the native addon from the build folder.
//
// The addon is opened with RTLD_DEEPBIND: Node's own binary exports its bundled TLS and DNS
// libraries unversioned, and without deep binding the addon's gRPC would resolve some of their
// functions to Node's copies and others to the system's, whose structures differ (name
// resolution then hangs). Deep binding makes the addon and the libraries it pulls in bind among
// themselves first, while Node-API calls still reach Node.
const os = require('node:os');
const path = require('node:path');

const file = path.join(__dirname, 'build', 'tulvfs.node');
const addon = { exports: {} };
process.dlopen(addon, file, os.constants.dlopen.RTLD_NOW | os.constants.dlopen.RTLD_DEEPBIND);
module.exports = addon.exports;
