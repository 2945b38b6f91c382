// The Computer's live lines beside the computers: who holds it, what an
// agent does there, and a message that may have gone out, as the greeting
// and the host's events give them.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {computerLiveLines} from '../js/computers.js';

test("the Computer's holder, activity and hazard each give their line, and nothing gives none", () => {
  const cases = [
    {name: 'nothing held, done or waiting', holder: null, activity: '', hazard: null, want: []},
    {
      name: 'a chat here holds it',
      holder: {owner: 'session:s1', who: 'QIV', session: 's1'},
      activity: '',
      hazard: null,
      want: [{cls: 'computer-holder', words: 'In use by QIV.'}],
    },
    {
      name: 'an agent works in an app, and a draft waits',
      holder: {owner: 'agents/ann', who: 'ann', session: null},
      activity: 'Typing in Mail',
      hazard: {kind: 'draft_present', app: 'Mail'},
      want: [
        {cls: 'computer-holder', words: 'In use by ann.'},
        {cls: 'computer-activity', words: 'Typing in Mail'},
        {cls: 'computer-hazard tone-warning', words: 'A message typed in Mail has not been sent.'},
      ],
    },
    {
      name: 'a message may have gone out',
      holder: null,
      activity: '',
      hazard: {kind: 'submitted_unconfirmed', app: 'Chat'},
      want: [{cls: 'computer-hazard tone-warning', words: 'A message sent from Chat may have gone out without being confirmed.'}],
    },
    {
      name: 'the check of the draft failed',
      holder: null,
      activity: '',
      hazard: {error: 'the safety file cannot be read'},
      want: [{cls: 'computer-hazard tone-warning', words: 'the safety file cannot be read'}],
    },
    {name: 'a hazard of a kind not known', holder: null, activity: '', hazard: {kind: 'other', app: 'X'}, want: []},
  ];
  for (const c of cases) assert.deepEqual(computerLiveLines(c.holder, c.activity, c.hazard), c.want, c.name);
});
