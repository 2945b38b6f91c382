// The Browser view: a page of the program's own browser, seen as frames and
// driven with the pointer, the wheel and the keys. Each chat has one such
// page (the host keys it by the chat's session). Frames are asked for every
// half second while the view is shown and right after each input; the
// picture is the host's base64 JPEG, and the page's title and address go in
// as text only. Each ask starts the browser when none runs, so a browser
// that cannot start (nothing it was asked has been answered yet) is said
// once, and asked for again only when the person says so (Try again, or an
// address).
import {errorText, h} from './dom.js';

const FRAME_EVERY_MS = 500;
// The host's answer to the view's asks once the browser under its page has
// ended (it died, or could not be started again): none answers otherwise
// until an address opens the page anew, so the view stops asking.
const PAGE_ENDED = 'the browser page ended; open its address again';
const BUTTONS = ['left', 'middle', 'right', 'back', 'forward'];

// The point in the picture's own pixels of a point shown at (clientX,
// clientY) in a picture drawn in `box` (its left, top, width and height)
// from a picture of `natural` width and height: the frame reports the size
// it was asked for, which a headless browser's viewport need not match.
export function picturePoint(clientX, clientY, box, natural) {
  if (!(box.width > 0 && box.height > 0 && natural.width > 0 && natural.height > 0)) return null;
  return {
    x: ((clientX - box.left) * natural.width) / box.width,
    y: ((clientY - box.top) * natural.height) / box.height,
  };
}

// The DevTools modifier bits: Alt 1, Control 2, Meta 4, Shift 8.
export function modifierBits(event) {
  return (event.altKey ? 1 : 0) | (event.ctrlKey ? 2 : 0) | (event.metaKey ? 4 : 0) | (event.shiftKey ? 8 : 0);
}

// What a key event of the view sends: printable characters (without
// Control, Alt or Meta) go as text when pressed; every other key goes as a
// key event of its own. `type` is "keydown" or "keyup".
export function keyOperations(type, event) {
  if (event.isComposing) return [];
  const printable = [...String(event.key ?? '')].length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey;
  if (printable) return type === 'keydown' ? [{kind: 'browser_text', input: {text: event.key}}] : [];
  return [
    {
      kind: 'browser_key',
      input: {event: type === 'keydown' ? 'keyDown' : 'keyUp', key: String(event.key ?? ''), code: String(event.code ?? ''), modifiers: modifierBits(event)},
    },
  ];
}

// What a pointer event sends, its position in picture pixels.
export function pointerOperation(type, event, point) {
  if (!point) return null;
  const event_ = {mousedown: 'mousePressed', mouseup: 'mouseReleased', mousemove: 'mouseMoved'}[type];
  if (!event_) return null;
  const button = type === 'mousemove' ? 'none' : BUTTONS[event.button] ?? 'none';
  const clicks = type === 'mousemove' ? 0 : Math.max(1, Math.min(3, Number(event.detail) || 1));
  return {kind: 'browser_pointer', input: {event: event_, x: point.x, y: point.y, button, clicks}};
}

export function wheelOperation(event, point) {
  if (!point) return null;
  return {kind: 'browser_wheel', input: {x: point.x, y: point.y, dx: Number(event.deltaX) || 0, dy: Number(event.deltaY) || 0}};
}

export class BrowserView {
  constructor(root, call, refOf) {
    this.root = root;
    this.call = call;
    this.refOf = refOf;
    this.timer = null;
    this.asking = false;  // a frame is on its way
    this.frameAgain = false;  // an input came while it was
    this.moving = false;  // a pointer move is on its way
    this.inputs = Promise.resolve();  // the inputs sent, in order
    this.closed = false;  // the person closed the page
    this.closes = 0;  // how often they did
    this.reached = false;  // the browser answered since the view began asking
    this.sizing = null;  // the size on its way
    this.stalled = false;  // the browser could not start: nothing is asked until the person asks
    this.failure = null;  // the words of a failure since the browser last answered
    this.ended = false;  // stalled on a page that ended: Try again opens its address
    this.size = {width: 1280, height: 900};
    this.address = h('input', {class: 'browser-address', placeholder: 'https://…', 'aria-label': 'Address', autocomplete: 'off'});
    this.address.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      this.open(this.address.value.trim());
    });
    const button = (label, kind) => h('button', {type: 'button', class: `browser-${label.toLowerCase()}`, onclick: () => this.act(kind)}, label);
    this.title = h('span', {class: 'browser-title'});
    this.loading = h('span', {class: 'browser-loading tone-muted', hidden: true}, 'Loading…');
    this.status = h('p', {class: 'browser-status', role: 'alert'});
    this.again = h('button', {type: 'button', class: 'browser-again', hidden: true, onclick: () => this.tryAgain()}, 'Try again');
    this.picture = h('img', {class: 'browser-frame', alt: 'The browser page', draggable: 'false', hidden: true});
    // The keys and the pointer go to the remote page while it has the focus.
    this.surface = h('div', {class: 'browser-surface', tabindex: '0', role: 'application', 'aria-label': 'Browser page'}, this.picture);
    root.replaceChildren(
      h('h2', {}, 'Browser'),
      h(
        'div',
        {class: 'browser-bar'},
        this.address,
        button('Back', 'browser_back'),
        button('Reload', 'browser_reload'),
        button('Stop', 'browser_stop'),
        h('button', {type: 'button', class: 'browser-close', onclick: () => this.close()}, 'Close'),
      ),
      h('div', {class: 'browser-state'}, this.title, this.loading),
      this.status,
      this.again,
      this.surface,
    );
    this.listen();
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => this.resized()).observe(this.surface);
    }
  }

  ref() {
    const ref = this.refOf();
    if (!ref) throw new Error('No project is open.');
    return {...ref, kind: 'browser', id: ''};
  }

  run(kind, input = null) {
    return this.call('resource', {ref: this.ref(), operation: {kind, input}});
  }

  shown() {
    if (this.root.hidden || this.stalled) return;
    // The size first, then frames: a browser that cannot start is asked
    // once, not by each at the same time.
    Promise.resolve(this.resized() ?? this.sizing).then(() => this.follow());
  }

  follow() {
    this.frame();
    if (!this.timer && !this.stalled && !this.root.hidden) {
      this.timer = setInterval(() => {
        if (this.root.hidden) {
          clearInterval(this.timer);
          this.timer = null;
          return;
        }
        this.frame();
      }, FRAME_EVERY_MS);
    }
  }

  // The address moves the page the view shows; after Close there is none,
  // and the address opens one anew. A Close while it loads stays closed.
  async open(url) {
    this.status.textContent = '';
    const closes = this.closes;
    try {
      await (this.closed ? this.run('browser_open', {url}) : this.run('browser_navigate', {url}));
      this.answered();
      if (closes !== this.closes) return;
      this.closed = false;
    } catch (error) {
      this.status.textContent = errorText(error);
      return;
    }
    // A page made anew after Close has the browser's own size until told.
    this.sized = false;
    if (this.stalled) {
      this.unstall();
      this.shown();
      return;
    }
    this.resized();
    this.frame();
  }

  // A failure before the browser ever answered is said once, and the view
  // stops asking (each ask would start it again) until the person asks;
  // so is a page whose browser ended since, with the words of the failure
  // that came first (why it could not start again). A later failure is
  // said until the next answer.
  failed(error) {
    const words = errorText(error);
    if (!this.reached) this.stall(words);
    else if (words === PAGE_ENDED) this.stall(this.failure ?? words);
    else this.status.textContent = this.failure = words;
  }

  answered() {
    this.reached = true;
    this.failure = null;
  }

  stall(words) {
    this.stalled = true;
    this.ended = words === PAGE_ENDED || this.failure !== null;
    this.failure = null;
    this.sized = false;
    clearInterval(this.timer);
    this.timer = null;
    if (this.status.textContent !== words) this.status.textContent = words;
    this.again.hidden = false;
  }

  unstall() {
    this.stalled = false;
    this.ended = false;
    this.again.hidden = true;
  }

  // A page that ended is opened anew at its address, as the host asks.
  tryAgain() {
    const address = this.address.value.trim();
    if (this.ended && address !== '') return this.open(address);
    this.reached = false;
    this.status.textContent = '';
    this.unstall();
    this.shown();
  }

  // An input or a button: sent after the inputs before it (a press before
  // its release, letters in the order typed), then a frame right after it.
  act(kind, input = null) {
    if (this.closed || this.stalled) return this.inputs;
    this.inputs = this.inputs
      .then(() => this.run(kind, input))
      .then(
        () => {
          this.answered();
          this.status.textContent = '';
        },
        (error) => this.failed(error),
      )
      .then(() => this.frame());
    return this.inputs;
  }

  // Closed, the view asks for no frames (each would open a blank page)
  // until the person opens an address again.
  async close() {
    this.closed = true;
    this.closes += 1;
    try {
      await this.run('browser_close');
      this.status.textContent = '';
    } catch (error) {
      this.status.textContent = errorText(error);
    }
    this.picture.hidden = true;
    this.picture.removeAttribute('src');
    this.title.textContent = '';
    this.loading.hidden = true;
    this.address.value = '';
  }

  async frame() {
    if (this.root.hidden || this.closed || this.stalled || !this.refOf()) return;
    if (this.asking) {
      this.frameAgain = true;
      return;
    }
    this.asking = true;
    try {
      const frame = await this.run('browser_snapshot', {...this.size});
      // A frame that failed while a page loaded says nothing once one comes.
      if (this.frameFailed) this.status.textContent = '';
      this.frameFailed = false;
      this.answered();
      this.draw(frame);
    } catch (error) {
      this.failed(error);
      this.frameFailed = true;
    } finally {
      this.asking = false;
      if (this.frameAgain) {
        this.frameAgain = false;
        this.frame();
      }
    }
  }

  draw(frame) {
    if (typeof frame?.image !== 'string' || this.closed) return;
    this.picture.src = `data:${frame.media_type ?? 'image/jpeg'};base64,${frame.image}`;
    this.picture.hidden = false;
    this.title.textContent = String(frame.title ?? '');
    this.title.title = String(frame.url ?? '');
    this.loading.hidden = frame.loading !== true;
    if (document.activeElement !== this.address && typeof frame.url === 'string' && frame.url !== 'about:blank') {
      this.address.value = frame.url;
    }
  }

  // The view's size is the page's: sent when it opens or changes size; the
  // sending, or null when nothing is sent.
  resized() {
    if (this.root.hidden || this.stalled) return null;
    const width = Math.round(this.surface.clientWidth);
    const height = Math.round(this.surface.clientHeight);
    if (width <= 0 || height <= 0) return null;
    if (width === this.size.width && height === this.size.height && this.sized) return null;
    this.size = {width, height};
    this.sized = true;
    if (!this.refOf()) return null;
    this.sizing = this.run('browser_resize', {width, height, scale: 1}).then(
      () => this.answered(),
      (error) => this.failed(error),
    );
    const sending = this.sizing;
    sending.finally(() => {
      if (this.sizing === sending) this.sizing = null;
    });
    return sending;
  }

  point(event) {
    const box = this.picture.getBoundingClientRect();
    return picturePoint(event.clientX, event.clientY, box, {width: this.picture.naturalWidth, height: this.picture.naturalHeight});
  }

  listen() {
    const surface = this.surface;
    for (const type of ['mousedown', 'mouseup']) {
      this.picture.addEventListener(type, (event) => {
        event.preventDefault();
        // The point is read before the focus, and the focus moves nothing:
        // a scroll would shift the picture under the pointer.
        const operation = pointerOperation(type, event, this.point(event));
        surface.focus({preventScroll: true});
        if (operation) this.act(operation.kind, operation.input);
      });
    }
    this.picture.addEventListener('mousemove', (event) => {
      if (this.moving) return;  // moves are dropped while one is on its way
      const operation = pointerOperation('mousemove', event, this.point(event));
      if (!operation) return;
      this.moving = true;
      this.inputs = this.inputs
        .then(() => this.run(operation.kind, operation.input))
        .catch(() => {})
        .finally(() => (this.moving = false));
    });
    this.picture.addEventListener('contextmenu', (event) => event.preventDefault());
    this.picture.addEventListener(
      'wheel',
      (event) => {
        event.preventDefault();
        const operation = wheelOperation(event, this.point(event));
        if (operation) this.act(operation.kind, operation.input);
      },
      {passive: false},
    );
    for (const type of ['keydown', 'keyup']) {
      surface.addEventListener(type, (event) => {
        const operations = keyOperations(type, event);
        if (!operations.length) return;
        event.preventDefault();
        event.stopPropagation();
        for (const operation of operations) this.act(operation.kind, operation.input);
      });
    }
  }
}
