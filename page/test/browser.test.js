import {test} from 'node:test';
import assert from 'node:assert/strict';

import {keyOperations, modifierBits, picturePoint, pointerOperation, wheelOperation} from '../js/browser.js';

test('positions shown in the view map to the picture\'s own pixels', () => {
  const cases = [
    // clientX, clientY, box, natural picture, expected
    [150, 60, {left: 100, top: 50, width: 640, height: 450}, {width: 1280, height: 900}, {x: 100, y: 20}],
    [100, 50, {left: 100, top: 50, width: 640, height: 450}, {width: 1280, height: 900}, {x: 0, y: 0}],
    [740, 500, {left: 100, top: 50, width: 640, height: 450}, {width: 1280, height: 900}, {x: 1280, y: 900}],
    [30, 30, {left: 0, top: 0, width: 800, height: 600}, {width: 800, height: 600}, {x: 30, y: 30}],
    [10.5, 20.25, {left: 0, top: 0, width: 1000, height: 500}, {width: 1280, height: 900}, {x: 13.44, y: 36.45}],
  ];
  for (const [x, y, box, natural, expected] of cases) {
    const got = picturePoint(x, y, box, natural);
    assert.ok(Math.abs(got.x - expected.x) < 1e-9 && Math.abs(got.y - expected.y) < 1e-9, JSON.stringify({got, expected}));
  }
  // Before a picture has loaded (or while the view has no size) nothing is sent.
  assert.equal(picturePoint(1, 1, {left: 0, top: 0, width: 100, height: 100}, {width: 0, height: 0}), null);
  assert.equal(picturePoint(1, 1, {left: 0, top: 0, width: 0, height: 100}, {width: 100, height: 100}), null);
  assert.equal(pointerOperation('mousedown', {button: 0, detail: 1}, null), null);
  assert.equal(wheelOperation({deltaX: 0, deltaY: 10}, null), null);
});

test('pointer presses, releases, moves and the wheel carry the button and click count', () => {
  const at = {x: 12.5, y: 40};
  assert.deepEqual(pointerOperation('mousedown', {button: 0, detail: 1}, at), {
    kind: 'browser_pointer',
    input: {event: 'mousePressed', x: 12.5, y: 40, button: 'left', clicks: 1},
  });
  assert.deepEqual(pointerOperation('mouseup', {button: 2, detail: 2}, at).input, {
    event: 'mouseReleased', x: 12.5, y: 40, button: 'right', clicks: 2,
  });
  assert.equal(pointerOperation('mousedown', {button: 0, detail: 5}, at).input.clicks, 3);
  assert.equal(pointerOperation('mousedown', {button: 1, detail: 0}, at).input.clicks, 1);
  assert.equal(pointerOperation('mousedown', {button: 1, detail: 1}, at).input.button, 'middle');
  assert.deepEqual(pointerOperation('mousemove', {button: 0, detail: 0}, at).input, {
    event: 'mouseMoved', x: 12.5, y: 40, button: 'none', clicks: 0,
  });
  assert.equal(pointerOperation('click', {button: 0}, at), null);
  assert.deepEqual(wheelOperation({deltaX: -3, deltaY: 120}, at), {
    kind: 'browser_wheel',
    input: {x: 12.5, y: 40, dx: -3, dy: 120},
  });
});

test('printable keys go as text, the others as key events with the DevTools modifier bits', () => {
  assert.equal(modifierBits({altKey: true, ctrlKey: true, metaKey: true, shiftKey: true}), 15);
  assert.equal(modifierBits({shiftKey: true}), 8);
  const cases = [
    ['keydown', {key: 'a', code: 'KeyA'}, [{kind: 'browser_text', input: {text: 'a'}}]],
    ['keydown', {key: 'A', code: 'KeyA', shiftKey: true}, [{kind: 'browser_text', input: {text: 'A'}}]],
    ['keydown', {key: 'é', code: 'Quote'}, [{kind: 'browser_text', input: {text: 'é'}}]],
    ['keydown', {key: '😀', code: ''}, [{kind: 'browser_text', input: {text: '😀'}}]],
    ['keyup', {key: 'a', code: 'KeyA'}, []],
    ['keydown', {key: 'a', code: 'KeyA', ctrlKey: true},
      [{kind: 'browser_key', input: {event: 'keyDown', key: 'a', code: 'KeyA', modifiers: 2}}]],
    ['keydown', {key: 'Enter', code: 'Enter'},
      [{kind: 'browser_key', input: {event: 'keyDown', key: 'Enter', code: 'Enter', modifiers: 0}}]],
    ['keyup', {key: 'Backspace', code: 'Backspace'},
      [{kind: 'browser_key', input: {event: 'keyUp', key: 'Backspace', code: 'Backspace', modifiers: 0}}]],
    ['keydown', {key: 'Tab', code: 'Tab', shiftKey: true},
      [{kind: 'browser_key', input: {event: 'keyDown', key: 'Tab', code: 'Tab', modifiers: 8}}]],
    ['keydown', {key: 'a', code: 'KeyA', isComposing: true}, []],
  ];
  for (const [type, event, expected] of cases) assert.deepEqual(keyOperations(type, event), expected, `${type} ${event.key}`);
});
