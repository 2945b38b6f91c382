// What the person is looking at, told to the chat in front of them so that
// its next turns know it: a viewer that opens tells its surface at once, a
// change of what is selected on it after the selection has settled, and a
// viewer that closes clears it. One focus is told at a time, to one chat: a
// focus for another chat first clears the one the earlier chat was told.
// The page has one teller; each viewer tells through a handle of its own
// (viewer()), so that the viewer opened last is the one told, and closing
// a viewer clears the focus only while it is that viewer's.
import {errorText} from './dom.js';

// How long a selection must stay as it is before it is told: a drag changes
// it at every pixel.
export const SETTLE_MS = 300;
// The most compact JSON the host takes for one focus, and for what is
// picked on a model or a map.
const FOCUS_BYTES = 16 * 1024;
export const PICKED_BYTES = 2 * 1024;
const utf8 = new TextEncoder();

export const bytesOf = (value) => utf8.encode(JSON.stringify(value)).length;

// What the person has selected inside `node`, as a focus's selection: the
// text with the line (from 1) it starts on, counted on from the `linesBefore`
// lines of the same text that `node` does not show; {} when the selection
// there is empty; null when the selection is not inside `node`.
export function selectedIn(node, linesBefore = 0) {
  const selection = document.getSelection();
  if (!selection?.rangeCount) return null;
  const range = selection.getRangeAt(0);
  if (!node.contains(range.startContainer) || !node.contains(range.endContainer)) return null;
  const text = range.toString();
  if (!text) return {};
  const before = document.createRange();
  before.setStart(node, 0);
  before.setEnd(range.startContainer, range.startOffset);
  return {text, line: linesBefore + before.toString().split('\n').length};
}

// The focus with its selected text shortened until the whole fits what the
// host takes; a focus that fits is answered as it is.
export function fitFocus(focus) {
  const chosen = focus?.selection?.text;
  if (typeof chosen !== 'string' || bytesOf(focus) <= FOCUS_BYTES) return focus;
  const chars = Array.from(chosen);
  let keep = chars.length;
  const cut = () => ({...focus, selection: {...focus.selection, text: chars.slice(0, keep).join('')}});
  while (keep > 0 && bytesOf(cut()) > FOCUS_BYTES) keep = Math.floor(keep * 0.9);
  return cut();
}

export class FocusTeller {
  // refOf: () => the reference of the chat's project in front, or null;
  // refused(text): what to say when the host refuses a focus.
  // The browser's timers are called as themselves: one called as a method
  // of the teller is refused.
  constructor(call, refOf, {refused = () => {}, setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id)} = {}) {
    this.call = call;
    this.refOf = refOf;
    this.refused = refused;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.told = null; // {ref, text} of the focus the host holds, or null
    this.wanted = null; // the focus last shown or settled, whichever chat is in front
    this.owner = null; // the viewer handle that told it
    this.pending = undefined; // a selection's focus waiting to settle
    this.timer = null;
    this.queue = Promise.resolve();
  }

  // A viewer's own way to tell. refused(text): what it says when the host
  // refuses its focus.
  viewer(refused = this.refused) {
    const own = {
      refused,
      show: (focus) => {
        this.owner = own;
        return this.show(focus);
      },
      select: (focus) => {
        this.owner = own;
        this.select(focus);
      },
      settle: () => (this.owner === own ? this.settle() : this.queue),
      // What is selected inside `node`, which shows `surface`, is told once it
      // settles; a selection that moved elsewhere (the person went on to the
      // chat) leaves the last one told. Answers whether it was inside.
      selectIn: (node, surface, linesBefore = 0) => {
        const chosen = selectedIn(node, linesBefore);
        if (chosen === null) {
          own.settle();
          return false;
        }
        own.select(chosen.text ? {surface, selection: chosen} : {surface});
        return true;
      },
      close: () => {
        if (this.owner !== own) return this.queue;
        this.owner = null;
        return this.show(null);
      },
    };
    return own;
  }

  // The chat in front may have changed: what is shown is told to it, and the
  // earlier chat's is cleared.
  follow() {
    this.settle();
    return this.tell(this.wanted);
  }

  // A viewer opened (or shows something else): told now, and a selection
  // still settling is dropped. null: nothing is shown any more.
  show(focus) {
    this.drop();
    return this.tell(focus);
  }

  // What is selected changed: told once it has stayed so for SETTLE_MS.
  select(focus) {
    this.drop();
    this.pending = focus;
    this.timer = this.setTimer(() => this.settle(), SETTLE_MS);
  }

  // A settling selection is told now (the person went on to something else).
  settle() {
    if (this.pending === undefined) return this.queue;
    const focus = this.pending;
    this.drop();
    return this.tell(focus);
  }

  drop() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    this.pending = undefined;
  }

  // Calls go one after another, so that a later focus is never overtaken
  // by an earlier one.
  tell(focus) {
    this.wanted = focus ?? null;
    const by = this.owner;
    this.queue = this.queue.then(() => this.send(focus && fitFocus(focus), by));
    return this.queue;
  }

  async send(focus, by) {
    const ref = this.refOf();
    const text = JSON.stringify(focus ?? null);
    try {
      if (this.told && JSON.stringify(this.told.ref) !== JSON.stringify(ref)) {
        const earlier = this.told.ref;
        this.told = null;
        await this.put(earlier, null);
      }
      if (!ref || text === (this.told?.text ?? 'null')) return;
      await this.put(ref, focus ?? null);
      this.told = focus ? {ref, text} : null;
    } catch (error) {
      (by?.refused ?? this.refused)(errorText(error));
    }
  }

  put(ref, focus) {
    return this.call('resource', {ref, operation: {kind: 'focus', input: {focus}}});
  }
}
