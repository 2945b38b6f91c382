// What the store kept of one call, under the call's detail: the call as
// recorded now (its status, output and error) and the picture it made, while
// the runtime still holds it. Both are read through the chat the call was
// opened from, so they find the calls made in that chat's project.
import {errorText, h, pictureOf} from './dom.js';

// answer: a call detail of the host ({call, invocation, ...}); refOf: the
// project's reference, or null. Nothing when the call was not stored.
export function storedCall(call, refOf, answer) {
  const id = typeof answer?.invocation?.id === 'string' ? answer.invocation.id : null;
  if (!id) return null;
  const more = h('div', {class: 'call-stored'});
  const read = (kind, draw) => async () => {
    try {
      const ref = refOf();
      if (!ref) throw new Error('No project is open.');
      more.replaceChildren(draw(await call('resource', {ref: {...ref, kind, id}, operation: {kind, input: null}})));
    } catch (error) {
      more.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
    }
  };
  const recorded = (stored) =>
    stored === null
      ? h('p', {class: 'tone-muted'}, 'The store keeps no record of this call here.')
      : h('pre', {class: 'invocation-json'}, JSON.stringify(stored, null, 2));
  return h(
    'div',
    {class: 'call-stored-parts'},
    h(
      'div',
      {class: 'call-actions'},
      h('button', {type: 'button', class: 'call-invocation', onclick: read('invocation', recorded)}, 'Stored call'),
      h('button', {type: 'button', class: 'call-picture', onclick: read('picture', (picture) => pictureOf(picture, 'call-picture-image', 'The picture this call made'))}, 'Picture'),
    ),
    more,
  );
}
