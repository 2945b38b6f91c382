// An automation's steps drawn where the person placed them on its canvas,
// read-only: each step a box at its stored place, a step with no place yet
// in a row under the placed ones.
import {h} from './dom.js';

const BOX_WIDTH = 160;
const BOX_HEIGHT = 48;
const GAP = 16;

const finite = (value) => (Number.isFinite(value) ? value : null);

// [{id, kind, x, y, placed}] for the draft's steps, in the draft's order,
// shifted so that the leftmost and topmost box sits at 0.
export function placesOf(steps, layout) {
  const positions = layout?.positions ?? {};
  const placed = steps.map((step) => {
    const at = positions[step.id];
    const x = finite(at?.x);
    const y = finite(at?.y);
    return {id: String(step.id ?? ''), kind: String(step.action?.kind ?? ''), x, y, placed: x !== null && y !== null};
  });
  const shown = placed.filter((place) => place.placed);
  const left = shown.length ? Math.min(...shown.map((place) => place.x)) : 0;
  const top = shown.length ? Math.min(...shown.map((place) => place.y)) : 0;
  const bottom = shown.length ? Math.max(...shown.map((place) => place.y - top)) + BOX_HEIGHT + GAP : 0;
  let next = 0;
  return placed.map((place) => {
    if (place.placed) return {...place, x: place.x - left, y: place.y - top};
    const x = next * (BOX_WIDTH + GAP);
    next += 1;
    return {...place, x, y: bottom};
  });
}

export function stepPlaces(steps, layout) {
  const places = placesOf(Array.isArray(steps) ? steps : [], layout);
  if (!places.length) return h('p', {class: 'tone-muted'}, 'The automation has no steps to place.');
  const width = Math.max(...places.map((place) => place.x)) + BOX_WIDTH;
  const height = Math.max(...places.map((place) => place.y)) + BOX_HEIGHT;
  return h(
    'div',
    {class: 'automation-places', style: `position: relative; width: ${width}px; height: ${height}px; overflow: auto; max-width: 100%;`},
    places.map((place) =>
      h(
        'div',
        {
          class: 'automation-place',
          dataset: {step: place.id, placed: place.placed ? 'true' : 'false'},
          style: `position: absolute; left: ${place.x}px; top: ${place.y}px; width: ${BOX_WIDTH}px; height: ${BOX_HEIGHT}px; box-sizing: border-box; border: 1px solid; border-radius: 6px; padding: 4px 8px;`,
        },
        h('span', {class: 'automation-place-id'}, place.id),
        ' · ',
        h('span', {class: 'automation-place-kind tone-muted'}, place.kind),
      ),
    ),
  );
}
