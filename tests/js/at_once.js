'use strict';
// Whether a call was answered at once on the JavaScript thread or sent to the pool, seen from
// when its promise settles: one answered at once is settled after two microtask turns, one sent
// to the pool needs a turn of the event loop.
//
//   const { outcome, warmOutcome } = require('./at_once.js');
//   const { at_once, result } = await warmOutcome(() => fs.stat(p));

// The call's outcome ({ ok, value } or { ok: false, message, code }), and whether it had settled
// two microtask turns after it was made.
async function outcome(call) {
  let settled = false;
  const p = call();
  const watched = p.then((value) => ({ ok: true, value }), (e) => ({ ok: false, message: e.message, code: e.code }));
  watched.then(() => { settled = true; });
  await Promise.resolve();
  await Promise.resolve();
  const at_once = settled;
  return { at_once, result: await watched };
}

// As `outcome`, for a call that memory can answer: another thread (a prefetch, a cache fill) may
// hold a lock the call tries for a moment, which sends that one call to the pool, so it is made
// again a few times, a little later, until one is answered at once.
async function warmOutcome(call) {
  let got = await outcome(call);
  for (let i = 0; i < 20 && !got.at_once; i++) {
    await new Promise((resolve) => setTimeout(resolve, 10));
    got = await outcome(call);
  }
  return got;
}

module.exports = { outcome, warmOutcome };
