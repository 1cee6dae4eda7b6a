'use strict';
const test = require('node:test');
const assert = require('node:assert');

test('the addon loads into Node and returns its exports object', () => {
  const tulvfs = require('../..');
  assert.strictEqual(typeof tulvfs, 'object');
});
