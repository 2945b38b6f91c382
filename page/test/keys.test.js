import {test} from 'node:test';
import assert from 'node:assert/strict';

import {globalKeyAction, isCommandLine, keyAction} from '../js/keys.js';

test('message box keys follow the key hints', () => {
  const enter = {key: 'Enter'};
  const ctrlEnter = {key: 'Enter', ctrlKey: true};
  const cmdEnter = {key: 'Enter', metaKey: true};
  const shiftEnter = {key: 'Enter', shiftKey: true};
  const esc = {key: 'Escape'};
  const cases = [
    [enter, false, 'hello', 'send'],
    [enter, true, 'hello', 'steer'],
    [ctrlEnter, true, 'hello', 'queue'],
    [cmdEnter, true, 'hello', 'queue'],
    [ctrlEnter, false, 'hello', 'send'],
    [shiftEnter, false, 'hello', null],
    [shiftEnter, true, 'hello', null],
    [enter, false, '   ', null],
    [enter, false, '/help', 'command'],
    [enter, true, '  /clear now', 'command'],
    [enter, false, '/ x', 'send'],
    [enter, false, '/', 'send'],
    [esc, true, '', 'cancel'],
    [esc, false, 'hello', null],
    [{key: 'Enter', isComposing: true}, false, 'hello', null],
    [{key: 'a'}, false, 'hello', null],
  ];
  for (const [key, working, text, expected] of cases) {
    assert.equal(keyAction(key, {working, text}), expected, JSON.stringify({key, working, text}));
  }
});

test('a command line is a slash with a name right after it', () => {
  const cases = [['/help', true], ['\t /x', true], ['/\tx', true], ['/', false], ['/ x', false], ['x/', false]];
  for (const [line, expected] of cases) assert.equal(isCommandLine(line), expected, line);
});

test('workspace keys need the command key alone', () => {
  const cases = [
    [{key: 'k', ctrlKey: true}, 'commands'],
    [{key: 'K', metaKey: true}, 'commands'],
    [{key: 'n', ctrlKey: true}, 'new_session'],
    [{key: 'b', ctrlKey: true}, 'sidebar'],
    [{key: '\\', ctrlKey: true}, 'side_panel'],
    [{key: 'k'}, null],
    [{key: 'k', ctrlKey: true, shiftKey: true}, null],
    [{key: 'x', ctrlKey: true}, null],
  ];
  for (const [key, expected] of cases) assert.equal(globalKeyAction(key), expected, JSON.stringify(key));
});
