// How chosen files become upload calls, and what the page says of the
// host's answer to adding them.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {addedText, base64Of, sendAgainFromStart, uploadPlan} from '../js/uploads.js';

test('files go in calls that never carry more than a call may', () => {
  const cases = [
    {name: 'small files share a call', sizes: [3, 4], room: 10, want: [[[0, 0, 3], [1, 0, 4]]]},
    {name: 'a file that fills the call ends it', sizes: [10, 2], room: 10, want: [[[0, 0, 10]], [[1, 0, 2]]]},
    {name: 'a long file goes in parts at rising offsets', sizes: [25], room: 10, want: [[[0, 0, 10]], [[0, 10, 20]], [[0, 20, 25]]]},
    {name: 'a file starts in the room another left', sizes: [6, 7], room: 10, want: [[[0, 0, 6], [1, 0, 4]], [[1, 4, 7]]]},
    {name: 'an empty file is one empty part', sizes: [0, 2], room: 10, want: [[[0, 0, 0], [1, 0, 2]]]},
    {name: 'nothing chosen is no call', sizes: [], room: 10, want: []},
  ];
  for (const c of cases) {
    const plan = uploadPlan(c.sizes.map((size) => ({size})), c.room);
    assert.deepEqual(plan.map((call) => call.map(({file, offset, end}) => [file, offset, end])), c.want, c.name);
    for (const call of plan) assert.ok(call.reduce((sum, part) => sum + part.end - part.offset, 0) <= c.room, c.name);
  }
});

test('the Base64 of bytes is the standard one, also past one slice of the encoder', () => {
  assert.equal(base64Of(new Uint8Array([])), '');
  assert.equal(base64Of(new Uint8Array([0xfb, 0xff])), '+/8=');
  const long = new Uint8Array(100_000).map((_, i) => i % 251);
  assert.equal(base64Of(long), Buffer.from(long).toString('base64'));
});

test('the added names are told, and a name the host had to change is said', () => {
  const cases = [
    {answer: {added: ['b.txt', 'notes 2.txt'], as: {'b.txt': 'b.txt', 'notes.txt': 'notes 2.txt'}},
      want: 'Added b.txt, notes 2.txt to the project folder. A name was taken, so notes.txt is notes 2.txt.'},
    {answer: {added: ['a.md'], as: {'a.md': 'a.md'}}, want: 'Added a.md to the project folder.'},
    {answer: {added: [], as: {}}, want: 'Nothing was added: the upload held no files.'},
    {answer: null, want: 'Nothing was added: the upload held no files.'},
  ];
  for (const c of cases) assert.equal(addedText(c.answer), c.want);
});

// A Try again that only asks to add again would be refused for ever where
// the host holds a part as missing: those refusals send the upload again
// from its first call, which brings every part.
test('a refusal that a part is missing sends the upload again from its start', () => {
  const cases = [
    {message: '`a.bin` has 5 bytes here, not 7; send it again from the start', again: true},
    {message: 'the upload is not added: a part of the upload did not arrive whole; send the upload again from the start', again: true},
    {message: 'the upload is not added: `a.bin` lacks bytes 4194304 to 8388607, which did not arrive whole; send that part again', again: true},
    {message: 'the upload is not added: `b.bin` lacks bytes 4 to 4 and `a.bin` lacks its part from byte 8, which did not arrive whole; send those parts again', again: true},
    {message: 'the part of `a.bin` from byte 4194304 cannot be taken: No space left on device', again: false},
    {message: 'the upload is not added: `a.bin` is still being written from byte 8; wait until that part has arrived', again: false},
    {message: 'the runtime did not answer', again: false},
  ];
  for (const c of cases) assert.equal(sendAgainFromStart(c.message), c.again, c.message);
});
