// Building the page's elements. Text from the host, the models and the tools
// only ever goes in as text nodes: nothing here parses HTML.

// h('div', {class: 'card', title: 't', onclick: fn, dataset: {id: '1'}}, child, 'text', [more])
export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'value') node.value = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export const byId = (id) => document.getElementById(id);

// Redraws `root` through `draw` without losing what the person is typing:
// a field marked with data-keep (a key unique within root) whose value
// differs from what the last redraw put there gets its value back, and the
// field that had the focus has it again.
// A redraw between a button's press and its release would lose the click
// (the press and the release land on different nodes): while a pointer is
// held down in `root` the redraw waits until just after its release, and only
// the last one asked for then runs.
const heldRedraws = new WeakMap();
export function redrawKeeping(root, draw) {
  if (root.matches(':active')) {
    const waiting = heldRedraws.has(root);
    heldRedraws.set(root, draw);
    if (!waiting) {
      const released = () => {
        document.removeEventListener('pointerup', released, true);
        document.removeEventListener('pointercancel', released, true);
        // After the click that the release makes, which comes in the same task.
        setTimeout(() => {
          const last = heldRedraws.get(root);
          heldRedraws.delete(root);
          if (last) redrawKeeping(root, last);
        });
      };
      document.addEventListener('pointerup', released, true);
      document.addEventListener('pointercancel', released, true);
    }
    return;
  }
  // A redraw of now supersedes one still waiting for a release.
  heldRedraws.delete(root);
  const typed = new Map();
  for (const field of root.querySelectorAll('[data-keep]')) {
    if (field.value !== field.dataset.drawn) typed.set(field.dataset.keep, field.value);
  }
  const active = document.activeElement;
  const focused = root.contains(active) ? active.dataset?.keep : undefined;
  // The caret or the selection too, so that what is typed next goes where it
  // would have gone (a selected goal is replaced, not added to).
  const selection =
    focused !== undefined && typeof active.selectionStart === 'number'
      ? [active.selectionStart, active.selectionEnd, active.selectionDirection]
      : null;
  draw();
  for (const field of root.querySelectorAll('[data-keep]')) {
    field.dataset.drawn = field.value;
    if (typed.has(field.dataset.keep)) field.value = typed.get(field.dataset.keep);
  }
  if (active?.isConnected && root.contains(active)) active.focus();
  else if (focused !== undefined) {
    const field = root.querySelector(`[data-keep="${CSS.escape(focused)}"]`);
    field?.focus();
    if (field && selection && typeof field.selectionStart === 'number') field.setSelectionRange(...selection);
  }
}

// A picture the host answers as {media_type, data}: an image of that type
// from its Base64 bytes. Anything but an image type is refused.
export function pictureOf(picture, cls, alt) {
  const type = String(picture?.media_type ?? '');
  if (!/^image\/[a-z0-9.+-]+$/i.test(type) || typeof picture?.data !== 'string') {
    return h('p', {class: 'tone-error'}, 'The picture could not be shown.');
  }
  return h('img', {class: cls, alt, src: `data:${type};base64,${picture.data}`});
}

export function clear(node) {
  node.replaceChildren();
  return node;
}

export function show(node, visible) {
  node.hidden = !visible;
}

// Hides `node`; true when it was shown (a view that Esc closes says so).
export function hideShown(node) {
  if (node.hidden) return false;
  node.hidden = true;
  return true;
}

// A value the host gave, as text: none is the empty text.
export const text = (value) => (value === null || value === undefined ? '' : String(value));

// A count as the page writes it ("12,345"); `otherwise` stands for a value
// that is no number.
export const count = (value, otherwise = text(value)) => (Number.isFinite(value) ? value.toLocaleString('en-US') : otherwise);

// A line for an error the host gave: its sentence, as it is.
export function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}
