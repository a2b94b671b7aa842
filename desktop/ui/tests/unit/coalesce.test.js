import assert from 'node:assert/strict';
import { test } from 'node:test';
import { coalesce } from '../../src/lib/state/coalesce.js';

// A load that the test finishes by hand: each start is recorded with the scope it was for.
function manualLoad(scopeNow) {
  const starts = [];
  const load = () =>
    new Promise((resolve, reject) => starts.push({ scope: scopeNow(), resolve, reject }));
  return { starts, load };
}

const settled = async (promise) => {
  let state = 'pending';
  promise.then(
    (v) => (state = `done ${v}`),
    (e) => (state = `failed ${e.message}`),
  );
  await new Promise((r) => setImmediate(r));
  return state;
};

test('asks during a load fold into one more load, which answers them all', async () => {
  const { starts, load } = manualLoad(() => 'p');
  const ask = coalesce(load);

  const first = ask();
  const burst = Array.from({ length: 300 }, () => ask());
  assert.equal(starts.length, 1);
  assert.equal(new Set(burst).size, 1, 'the whole burst waits for one load');

  // The burst came after the first load started: its answer is not theirs.
  starts[0].resolve('stale');
  assert.equal(await first, 'stale');
  assert.equal(await settled(burst[0]), 'pending');
  assert.equal(starts.length, 2);

  const during = ask();
  starts[1].resolve('fresh');
  assert.equal(await burst[299], 'fresh');
  // An ask while the second load ran gets a third.
  assert.equal(starts.length, 3);
  starts[2].resolve('third');
  assert.equal(await during, 'third');
  assert.equal(starts.length, 3);

  // Idle again: the next ask starts at once.
  ask();
  assert.equal(starts.length, 4);
});

test('a failed load fails its own asks only, and the waiting load still runs', async () => {
  const { starts, load } = manualLoad(() => 'p');
  const ask = coalesce(load);
  const first = ask();
  const second = ask();
  starts[0].reject(new Error('gone'));
  await assert.rejects(first, /gone/);
  await new Promise((r) => setImmediate(r));
  assert.equal(starts.length, 2);
  starts[1].resolve('back');
  assert.equal(await second, 'back');
});

test('another scope does not wait behind a load for the old one, and answers its waiters', async () => {
  let project = 'a';
  const { starts, load } = manualLoad(() => project);
  const ask = coalesce(load, () => project);

  const forA = ask();
  const waitingForA = ask();
  project = 'b';
  const forB = ask();
  assert.deepEqual(
    starts.map((s) => s.scope),
    ['a', 'b'],
  );

  // The old load ending neither starts another load nor takes the place of b's.
  starts[0].resolve('late a');
  assert.equal(await forA, 'late a');
  assert.equal(starts.length, 2);
  const againB = ask();
  assert.equal(starts.length, 2);
  starts[1].resolve('b1');
  assert.equal(await forB, 'b1');
  assert.equal(await waitingForA, 'b1', 'the asks waiting for a are answered by the load for b');
  assert.equal(await settled(againB), 'pending');
  starts[2].resolve('b2');
  assert.equal(await againB, 'b2');
});
