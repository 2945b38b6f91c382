// The file viewers' frame. The program serves it as ext/file-frame.html under
// a policy that reaches no address, so what a viewer's libraries do with a
// file stays inside it: the page hands it the file's content by message,
// {view: 'ifc' or 'map', file: {text, wasm}}, and the frame answers the same
// way: {kind: 'ready'}, then for that file {kind: 'shown'}, {kind: 'failed',
// sentence} or, each time the person picks something, {kind: 'selection',
// selection}. Only the page that framed it, of this same origin, is heard
// and answered.
import {h} from '../js/dom.js';
import {mapOf} from '../js/map_view.js';
import {ifcModelOf} from '../js/model_view.js';

const page = window.parent;
const canvas = document.getElementById('canvas');
const picked = document.getElementById('selection');
let drawing = 0; // the file the answers are for: only the newest one answers

const VIEWS = {
  ifc: (file, told) => ifcModelOf(file.text, file.wasm ?? null, told),
  map: (file, told) => mapOf(file.text, told),
};

function tell(answer) {
  page.postMessage(answer, location.origin);
}

// What was picked, in words: its type and id.
function pickedText(selection) {
  return `Picked: ${[selection.geometry_type, selection.id].filter(Boolean).join(' ') || 'a shape'}`;
}

function show({view, file}) {
  const mine = (drawing += 1);
  const current = (then) => (...values) => mine === drawing && then(...values);
  picked.value = '';
  const draw = Object.hasOwn(VIEWS, view) ? VIEWS[view] : null;
  if (!draw || typeof file?.text !== 'string') {
    const sentence = 'This file has no viewer here.';
    canvas.replaceChildren(h('p', {class: 'tone-warning'}, sentence));
    tell({kind: 'failed', sentence});
    return;
  }
  canvas.replaceChildren(
    draw(file, {
      shown: current(() => tell({kind: 'shown'})),
      failed: current((sentence) => tell({kind: 'failed', sentence})),
      selected: current((selection) => {
        picked.value = pickedText(selection);
        tell({kind: 'selection', selection});
      }),
    }),
  );
}

// A frame opened on its own, with no page around it, has no one to hear.
if (page !== window) {
  window.addEventListener('message', (event) => {
    if (event.source !== page || event.origin !== location.origin) return;
    show(event.data ?? {});
  });
  tell({kind: 'ready'});
}
