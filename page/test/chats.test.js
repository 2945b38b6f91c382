import {test} from 'node:test';
import assert from 'node:assert/strict';

import {chatTitle, modelSpecOfLabel, takeUndelivered, workingSessions} from '../js/chats.js';

test('a chat is called by its title, or "New chat" until it has one', () => {
  const cases = [
    [{id: 'b1c2', short: 'b1c2', title: 'Packing list'}, 'Packing list'],
    [{id: 'b1c2', short: 'b1c2', title: ''}, 'New chat'],
    [{id: 'b1c2', short: 'b1c2', title: '   '}, 'New chat'],
    [{id: 'b1c2', short: 'b1c2'}, 'New chat'],
    [{id: 'b1c2', title: null}, 'New chat'],
    [{id: 'b1c2', title: '  Trip  '}, 'Trip'],
  ];
  for (const [session, shown] of cases) assert.equal(chatTitle(session), shown, JSON.stringify(session));
});

test('the working list names the chats that show the working mark', () => {
  assert.deepEqual([...workingSessions([{session: 'a'}, {session: 'b', input: 'x'}])], ['a', 'b']);
  assert.deepEqual([...workingSessions([])], [], 'an idle host marks no chat');
  assert.deepEqual([...workingSessions(null)], []);
  assert.deepEqual([...workingSessions([{}, {session: 7}, null, {session: 'c'}])], ['c']);
});

test('undelivered steering messages go back only to the tab that sent them', () => {
  // Entries of one text are told apart by their line, as in the page.
  const first = {text: 'faster', line: 1};
  const second = {text: 'slower', line: 2};
  const again = {text: 'faster', line: 3};
  const cases = [
    ['none undelivered', [first, second], [], []],
    ['one of two', [first, second], ['slower'], [second]],
    ['sent by another tab', [first], ['louder'], []],
    ['the same text twice, one undelivered: the newer', [first, again], ['faster'], [again]],
    ['the same text twice, both undelivered', [first, again], ['faster', 'faster'], [first, again]],
    ['more undelivered than sent here', [first], ['faster', 'faster'], [first]],
    ['in the order they were sent', [first, second], ['slower', 'faster'], [first, second]],
    ['nothing sent here', [], ['faster'], []],
  ];
  for (const [name, sent, undelivered, back] of cases) assert.deepEqual(takeUndelivered(sent, undelivered), back, name);
});

test('the model in use, as the picker names it', () => {
  const cases = [
    ['mock mock-script', 'mock:mock-script'],
    ['ollama qwen3:4b-instruct', 'ollama:qwen3:4b-instruct'],
    ['openai gpt-4o-mini · anthropic claude-sonnet-5-5', 'openai:gpt-4o-mini'],
    ['codex', 'codex'],
    ['', ''],
    [undefined, ''],
  ];
  for (const [label, spec] of cases) assert.equal(modelSpecOfLabel(label), spec, String(label));
});

test('New chat asks for a window chat of its own in the desktop window and a new session in a browser', async () => {
  const {ChatList} = await import('../js/chat_list.js');
  const cases = [
    {
      name: 'desktop window',
      desktop: true,
      answer: async () => ({session: {id: 'client-1'}}),
      calls: [['window_new_session', {}]],
      acts: [['open_session', {id: 'client-1'}]],
      said: [''],
    },
    {
      name: 'desktop window, refused',
      desktop: true,
      answer: async () => {
        throw new Error('there is no project `gone` here');
      },
      calls: [['window_new_session', {}]],
      acts: [],
      said: ['', 'there is no project `gone` here'],
    },
    {name: 'browser', desktop: false, answer: async () => null, calls: [], acts: [['new_session', {}]], said: []},
  ];
  for (const c of cases) {
    const calls = [];
    const acts = [];
    const said = [];
    const button = {addEventListener: () => {}};
    const list = new ChatList(
      {list: null, newChat: button, place: null},
      (method, params) => {
        calls.push([method, params]);
        return c.answer();
      },
      {act: async (method, params) => acts.push([method, params]), status: (text) => said.push(text), desktop: c.desktop},
    );
    await list.startChat();
    assert.deepEqual(calls, c.calls, c.name);
    assert.deepEqual(acts, c.acts, c.name);
    assert.deepEqual(said, c.said, c.name);
  }
});
