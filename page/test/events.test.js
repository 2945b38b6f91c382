import {test} from 'node:test';
import assert from 'node:assert/strict';

import {createFollower} from '../js/events.js';

// A follower whose `hello` answers are handed out by the test, one per call.
function harness() {
  const hellos = [];
  const shown = [];
  const snapshots = [];
  const errors = [];
  const timers = [];
  const follower = createFollower({
    hello: () =>
      new Promise((resolve, reject) => {
        hellos.push({resolve, reject});
      }),
    onSnapshot: (snapshot) => snapshots.push(snapshot.seq),
    onEvent: (event) => shown.push(event.seq ?? event.kind),
    onError: (error) => errors.push(error.message),
    setTimer: (fn) => timers.push(fn),
    clearTimer: () => {},
  });
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  return {
    follower,
    hellos,
    shown,
    snapshots,
    errors,
    timers,
    settle,
    async answer(seq, index = undefined) {
      await settle();
      hellos[index ?? hellos.length - 1].resolve({seq});
      await settle();
    },
    send(...seqs) {
      for (const seq of seqs) follower.receive(typeof seq === 'object' ? seq : {kind: 'text', seq});
    },
  };
}

test('events held back during hello are applied after its seq, once each', async () => {
  const h = harness();
  h.follower.opened();
  h.send(4, 5, 6, 7);
  await h.answer(5);
  assert.deepEqual(h.snapshots, [5]);
  assert.deepEqual(h.shown, [6, 7]);
  h.send(8);
  assert.deepEqual(h.shown, [6, 7, 8]);
  assert.equal(h.follower.applied, 8);
  assert.equal(h.hellos.length, 1);
});

test('an event the snapshot already covers is not shown when it arrives late', async () => {
  const h = harness();
  h.follower.opened();
  await h.answer(9);
  h.send(9, 10);
  assert.deepEqual(h.shown, [10]);
  assert.equal(h.hellos.length, 1);
});

test('duplicates are shown once', async () => {
  const cases = [
    {name: 'live, repeated', before: [], after: [3, 3, 4, 4]},
    {name: 'held back, repeated', before: [3, 3, 4], after: [4]},
  ];
  for (const c of cases) {
    const h = harness();
    h.follower.opened();
    h.send(...c.before);
    await h.answer(2);
    h.send(...c.after);
    assert.deepEqual(h.shown, [3, 4], c.name);
    assert.equal(h.hellos.length, 1, c.name);
  }
});

test('whatever means a missed event asks hello again and starts from its snapshot', async () => {
  const cases = [
    {name: 'gap while live', trouble: [12]},
    {name: 'resync notice', trouble: [{kind: 'resync'}]},
    {name: 'seq going back', trouble: [3]},
  ];
  for (const c of cases) {
    const h = harness();
    h.follower.opened();
    await h.answer(8);
    h.send(9, 10);
    h.send(...c.trouble);
    assert.equal(h.hellos.length, 2, c.name);
    // Events arriving before the new answer wait for it.
    h.send(21, 22);
    assert.deepEqual(h.shown, [9, 10], c.name);
    await h.answer(21);
    assert.deepEqual(h.snapshots, [8, 21], c.name);
    assert.deepEqual(h.shown, [9, 10, 22], c.name);
  }
});

test('a gap among the held-back events asks hello again', async () => {
  const h = harness();
  h.follower.opened();
  h.send(6, 8);
  await h.answer(5);
  assert.deepEqual(h.shown, [6]);
  assert.equal(h.hellos.length, 2);
});

test('a reconnect asks hello again and an older answer is dropped', async () => {
  const h = harness();
  h.follower.opened();
  h.follower.opened();
  await h.answer(40, 1);
  await h.answer(3, 0);
  assert.deepEqual(h.snapshots, [40]);
  h.send(41);
  assert.deepEqual(h.shown, [41]);
});

test('orch_text has no seq and passes straight through, even while held back', async () => {
  const h = harness();
  h.follower.opened();
  h.send({kind: 'orch_text', text: 'a'});
  h.send(2);
  await h.answer(1);
  h.send({kind: 'orch_text', text: 'b'}, 3);
  assert.deepEqual(h.shown, ['orch_text', 2, 'orch_text', 3]);
  assert.equal(h.hellos.length, 1);
});

test('a failed hello is reported and tried again; events wait for it', async () => {
  const h = harness();
  h.follower.opened();
  h.send(1);
  await h.settle();
  h.hellos[0].reject(new Error('the runtime is not reachable'));
  await h.settle();
  assert.deepEqual(h.errors, ['the runtime is not reachable']);
  assert.deepEqual(h.shown, []);
  assert.equal(h.timers.length, 1);
  h.timers[0]();
  await h.answer(0);
  h.send(1, 2);
  assert.deepEqual(h.shown, [1, 2]);
});

test('a snapshot without a sequence number is an error, not a start', async () => {
  const h = harness();
  h.follower.opened();
  await h.settle();
  h.hellos[0].resolve({summary: {}});
  await h.settle();
  assert.deepEqual(h.snapshots, []);
  assert.equal(h.errors.length, 1);
});

test('after stop nothing is shown and no hello is asked', async () => {
  const h = harness();
  h.follower.opened();
  h.follower.stop();
  await h.answer(1);
  h.follower.opened();
  h.send(2, {kind: 'resync'});
  assert.deepEqual(h.shown, []);
  assert.deepEqual(h.snapshots, []);
  assert.equal(h.hellos.length, 1);
});
