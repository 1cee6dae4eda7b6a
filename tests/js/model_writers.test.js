'use strict';
// Other writers, model-based: seeded mixes of calls of two or three instances and of the
// service's own writer on one change, with faults, the outcome rule checked against the service
// after every call and the views at every quiet point (tests/js/model_engine.js says what is
// checked and what each fault class does). A failure names the seed, the step, what was expected
// and what the service or the instance gave, and the steps before it.
//
// Without settings it is the short run of `npm test`: seeds 1-8, 18 steps each, every fault
// class. The long mode takes more seeds, steps and instances, or one fault class alone
// (MODEL_CLASSES takes a comma-separated subset; "none" runs the plain mix):
//   MODEL_SEEDS=1-20 MODEL_ROUNDS=200 MODEL_INSTANCES=3 MODEL_CLASSES=lostAnswer \
//     MODEL_CONVERGE_MS=2000 MODEL_LOG=warn node --test tests/js/model_writers.test.js
// A failure lists the 25 steps before it; MODEL_TRAIL=N lists N.
const { test } = require('node:test');
const { runModel, CLASSES } = require('./model_engine.js');

function seeds(text) {
  return text.split(',').flatMap((part) => {
    const [a, b] = part.split('-').map(Number);
    return b === undefined ? [a] : Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
}

const SEEDS = seeds(process.env.MODEL_SEEDS ?? '1-8');
const ROUNDS = Number(process.env.MODEL_ROUNDS ?? 18);
const INSTANCES = Number(process.env.MODEL_INSTANCES ?? 2);
const CLASS_LIST = process.env.MODEL_CLASSES === 'none' ? []
  : (process.env.MODEL_CLASSES?.split(',') ?? CLASSES);
// The rule gives a view 2 s of quiet to show what the service holds; the default leaves a loaded
// machine a second more.
const CONVERGE_MS = Number(process.env.MODEL_CONVERGE_MS ?? 3000);

for (const c of CLASS_LIST) if (!CLASSES.includes(c)) throw new Error(`unknown class ${c}; known: ${CLASSES}`);

test('other writers on one change keep the outcome rule, step by step and at every quiet point',
  { timeout: Math.max(120000, SEEDS.length * ROUNDS * 5000) }, async (t) => {
    t.diagnostic(`model seeds ${SEEDS}, ${ROUNDS} steps, ${INSTANCES} instances, classes ${CLASS_LIST}`);
    for (const seed of SEEDS) {
      await t.test(`seed ${seed}`, async (st) => {
        const stats = await runModel({
          seed, rounds: ROUNDS, classes: CLASS_LIST, instances: INSTANCES, convergeMs: CONVERGE_MS,
          log: process.env.MODEL_LOG,
        });
        st.diagnostic(`seed ${seed}: ${JSON.stringify(stats)}`);
      });
    }
  });
