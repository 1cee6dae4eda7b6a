'use strict';
// The model-based stress run (stress_engine.js) with fixed seeds: 16 writers in one repository
// under injected faults and an external writer, compared with the model at every quiet point,
// at the service and through a second instance on the same change.
// STRESS_SEED and STRESS_OPS run one other seed, or a longer run, under node --test; the engine
// also runs by itself (see its header).
const { test } = require('node:test');
const { runStress } = require('./stress_engine.js');

const seeds = process.env.STRESS_SEED ? [Number(process.env.STRESS_SEED)] : [1, 424242];
const ops = Number(process.env.STRESS_OPS || 200);

for (const seed of seeds) {
  test(`stress seed ${seed}: ${ops} operations of 16 writers agree with the model`, async (t) => {
    const stats = await runStress({ seed, ops, writers: 16, log: (line) => t.diagnostic(line) });
    t.diagnostic(`seed ${seed}: ${JSON.stringify(stats)}`);
  });
}
