// An automation's steps drawn where the person placed them on its canvas:
// each step a box at its stored place, a step with no place yet in a row
// under the placed ones. A box the person drags to another place is saved
// there; the canvas is kept apart from the automation's revisions, so a
// move makes no new one.
import {errorText, h} from './dom.js';

const BOX_WIDTH = 160;
const BOX_HEIGHT = 48;
const GAP = 16;

const finite = (value) => (Number.isFinite(value) ? value : null);

// [{id, kind, x, y, placed}] for the draft's steps, in the draft's order,
// shifted so that the leftmost and topmost box sits at 0; `shift` is that
// shift, {left, top}, which a saved place adds back.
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
  const places = placed.map((place) => {
    if (place.placed) return {...place, x: place.x - left, y: place.y - top};
    const x = next * (BOX_WIDTH + GAP);
    next += 1;
    return {...place, x, y: bottom};
  });
  return Object.assign(places, {shift: {left, top}});
}

// The positions to store once `moved` stands at the shown place {x, y}: the
// placed steps where they are, and the moved one at its new place, all in
// the canvas's own coordinates.
export function positionsAfterMove(places, moved, at) {
  const positions = {};
  for (const place of places) {
    const shown = place.id === moved ? at : place.placed ? place : null;
    if (shown) positions[place.id] = {x: shown.x + places.shift.left, y: shown.y + places.shift.top};
  }
  return positions;
}

// The canvas of `steps` in `layout`. `save(positions)` stores the positions
// after a move and answers the stored layout, which the canvas is drawn
// again from; a refusal is said under the canvas and the box goes back.
export function stepPlaces(steps, layout, save) {
  const places = placesOf(Array.isArray(steps) ? steps : [], layout);
  if (!places.length) return h('p', {class: 'tone-muted'}, 'The automation has no steps to place.');
  const width = Math.max(...places.map((place) => place.x)) + BOX_WIDTH;
  const height = Math.max(...places.map((place) => place.y)) + BOX_HEIGHT;
  const status = h('p', {class: 'automation-places-status', role: 'alert'});
  const canvas = h(
    'div',
    // Room below and to the right, so that a box can be dragged past the others.
    {
      class: 'automation-places',
      style: `position: relative; width: ${width + BOX_WIDTH}px; height: ${height + BOX_HEIGHT}px; overflow: auto; max-width: 100%;`,
    },
    places.map((place) => {
      const box = h(
        'div',
        {
          class: 'automation-place',
          dataset: {step: place.id, placed: place.placed ? 'true' : 'false'},
          title: 'Drag to move this step',
          style: `position: absolute; left: ${place.x}px; top: ${place.y}px; width: ${BOX_WIDTH}px; height: ${BOX_HEIGHT}px; box-sizing: border-box; border: 1px solid; border-radius: 6px; padding: 4px 8px; cursor: grab; touch-action: none; user-select: none;`,
        },
        h('span', {class: 'automation-place-id'}, place.id),
        ' · ',
        h('span', {class: 'automation-place-kind tone-muted'}, place.kind),
      );
      draggable(box, place, async (at) => {
        status.textContent = '';
        try {
          const stored = await save(positionsAfterMove(places, place.id, at));
          wrapper.replaceWith(stepPlaces(steps, stored, save));
        } catch (error) {
          box.style.left = `${place.x}px`;
          box.style.top = `${place.y}px`;
          status.textContent = errorText(error);
        }
      });
      return box;
    }),
  );
  const wrapper = h('div', {class: 'automation-canvas'}, canvas, status);
  return wrapper;
}

// Moves `box` with the pointer that pressed it; `dropped({x, y})` is called
// with its new place when it was let go somewhere else.
function draggable(box, place, dropped) {
  box.addEventListener('pointerdown', (down) => {
    if (down.button !== 0) return;
    down.preventDefault();
    box.setPointerCapture(down.pointerId);
    const at = {x: place.x, y: place.y};
    const move = (event) => {
      at.x = Math.max(0, Math.round(place.x + event.clientX - down.clientX));
      at.y = Math.max(0, Math.round(place.y + event.clientY - down.clientY));
      box.style.left = `${at.x}px`;
      box.style.top = `${at.y}px`;
    };
    const end = (event) => {
      box.removeEventListener('pointermove', move);
      box.removeEventListener('pointerup', end);
      box.removeEventListener('pointercancel', end);
      if (event.type === 'pointerup') move(event);
      else Object.assign(at, {x: place.x, y: place.y});
      box.style.left = `${at.x}px`;
      box.style.top = `${at.y}px`;
      if (at.x !== place.x || at.y !== place.y) dropped(at);
    };
    box.addEventListener('pointermove', move);
    box.addEventListener('pointerup', end);
    box.addEventListener('pointercancel', end);
  });
}
