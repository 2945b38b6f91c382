// Follows the host's event stream from a start-up snapshot.
//
// The stream is opened first and its events are held back while `hello`
// runs; the snapshot then says which events it already covers (its `seq`),
// and only the held-back and later events numbered above that are applied,
// each once, in order. Anything that means the page may have missed an event
// (a gap in the numbers, a resync notice, numbers going back as after a
// restart of the program, or the stream opening again) starts over with a new
// `hello`. Streamed agent text (`orch_text`) carries no number and is passed
// on as it comes.
//
//   const follower = createFollower({hello, onSnapshot, onEvent, onError});
//   transport.onEvent({opened: follower.opened, event: follower.receive});

const isSeq = (value) => Number.isSafeInteger(value) && value >= 0;

export function createFollower({
  hello,
  onSnapshot,
  onEvent,
  onError = () => {},
  retryMs = 2000,
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
}) {
  let generation = 0;   // a `hello` answer of an older generation is dropped
  let buffering = true; // no snapshot yet for the current generation
  let held = [];        // events received while buffering, in arrival order
  let applied = 0;      // the last number the page has shown
  let lastSeen = null;  // the last number received in this generation
  let retry = null;
  let stopped = false;

  function startOver() {
    if (stopped) return;
    generation += 1;
    const mine = generation;
    buffering = true;
    held = [];
    lastSeen = null;
    if (retry !== null) {
      clearTimer(retry);
      retry = null;
    }
    let asked;
    try {
      asked = Promise.resolve(hello());
    } catch (error) {
      asked = Promise.reject(error);
    }
    asked
      .then(
        (snapshot) => {
          if (mine !== generation || stopped) return;
          if (!snapshot || !isSeq(snapshot.seq)) throw new Error('the start-up snapshot has no sequence number');
          applied = snapshot.seq;
          onSnapshot(snapshot);
          const pending = held;
          held = [];
          buffering = false;
          for (const event of pending) {
            if (!apply(event)) return;
          }
        },
      )
      .catch((error) => {
        if (mine !== generation || stopped) return;
        onError(error);
        retry = setTimer(() => {
          retry = null;
          startOver();
        }, retryMs);
      });
  }

  // Shows one numbered event unless the snapshot or an earlier event covered
  // it; a number beyond the next one means something was missed.
  function apply(event) {
    if (event.seq <= applied) return true;
    if (event.seq !== applied + 1) {
      startOver();
      return false;
    }
    applied = event.seq;
    onEvent(event);
    return true;
  }

  function receive(event) {
    if (stopped || event === null || typeof event !== 'object') return;
    if (event.kind === 'resync') {
      startOver();
      return;
    }
    if (!isSeq(event.seq)) {
      onEvent(event);
      return;
    }
    if (lastSeen !== null) {
      if (event.seq === lastSeen) return;
      if (event.seq < lastSeen) {
        startOver();
        return;
      }
    }
    lastSeen = event.seq;
    if (buffering) held.push(event);
    else apply(event);
  }

  return {
    // The stream is (again) open: every opening starts from a new snapshot.
    opened: () => startOver(),
    receive,
    // The last number shown; for tests and for diagnostics.
    get applied() {
      return applied;
    },
    stop() {
      stopped = true;
      generation += 1;
      if (retry !== null) clearTimer(retry);
      retry = null;
    },
  };
}
