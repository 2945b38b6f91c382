import {test} from 'node:test';
import assert from 'node:assert/strict';

import {JobEvents, modelChoices} from '../js/models.js';

test('the picker offers each model, then each of its efforts as model@effort', () => {
  const row = {
    provider: 'claude',
    models: ['sonnet', 'opus'],
    model_options: [
      {id: 'sonnet', label: 'Sonnet', efforts: []},
      {id: 'opus', label: 'Opus', efforts: ['low', 'high']},
    ],
  };
  assert.deepEqual(modelChoices(row), [
    {spec: 'sonnet', label: 'Sonnet'},
    {spec: 'opus', label: 'Opus'},
    {spec: 'opus@low', label: 'Opus (low)'},
    {spec: 'opus@high', label: 'Opus (high)'},
  ]);
});

test('a row without options offers its model ids', () => {
  const cases = [
    [{models: ['gpt-5', 'gpt-5-mini']}, ['gpt-5', 'gpt-5-mini']],
    [{models: ['qwen3'], model_options: []}, ['qwen3']],
    [{models: [{id: 'named'}]}, ['named']],
    [{}, []],
  ];
  for (const [row, specs] of cases) {
    assert.deepEqual(modelChoices(row).map((c) => c.spec), specs, JSON.stringify(row));
  }
});

// A recorder of what reached each followed job.
function following(jobs, ...ids) {
  const seen = [];
  for (const id of ids) jobs.follow(id, (event) => seen.push(`${id} ${event.state} ${event.text}`));
  return seen;
}

test("a job's events reach its follower until its final one", () => {
  const jobs = new JobEvents();
  const seen = following(jobs, 1);
  jobs.receive({id: 1, state: 'running', text: 'Open the page.'});
  jobs.receive({id: 2, state: 'running', text: 'another job'});
  jobs.receive({id: 1, state: 'done', text: ''});
  // A cancel after the end still reports; nobody follows the job any more.
  jobs.receive({id: 1, state: 'failed', text: 'Sign-in cancelled.'});
  jobs.receive({id: '1', state: 'done', text: 'not an id'});
  assert.deepEqual(seen, ['1 running Open the page.', '1 done ']);
});

test('a job that reports before its id is known hands over every event it gave, for the newest 64 ids', () => {
  const jobs = new JobEvents();
  jobs.receive({id: 1, state: 'running', text: 'first line'});
  jobs.receive({id: 1, state: 'running', text: 'second line'});
  for (let id = 2; id <= 65; id += 1) jobs.receive({id, state: 'done', text: ''});
  // Id 1 was the oldest of 65: forgotten. Id 2 is still kept.
  const seen = following(jobs, 1, 2, 66);
  jobs.receive({id: 66, state: 'failed', text: 'it stopped with an error'});
  assert.deepEqual(seen, ['2 done ', '66 failed it stopped with an error']);

  // Every early line reaches the box in order, whether the job still runs
  // when it is followed or has already ended.
  const cases = [
    {early: ['running first line', 'running second line'], later: ['done '], seen: ['running first line', 'running second line', 'done ']},
    {early: ['running first line', 'running second line', 'failed it stopped'], later: [], seen: ['running first line', 'running second line', 'failed it stopped']},
  ];
  for (const c of cases) {
    const again = new JobEvents();
    const event = (line) => {
      const [state, ...text] = line.split(' ');
      return {id: 7, state, text: text.join(' ')};
    };
    for (const line of c.early) again.receive(event(line));
    const lines = following(again, 7);
    for (const line of c.later) again.receive(event(line));
    assert.deepEqual(lines, c.seen.map((line) => `7 ${line}`), JSON.stringify(c.early));
  }
});

test('a job nobody follows yet keeps only its newest 256 events, in order', () => {
  const jobs = new JobEvents();
  for (let n = 1; n <= 300; n += 1) jobs.receive({id: 3, state: 'running', text: `line ${n}`});
  jobs.receive({id: 3, state: 'done', text: 'end'});
  const seen = following(jobs, 3);
  const newest = Array.from({length: 255}, (_, i) => `3 running line ${i + 46}`);
  assert.deepEqual(seen, [...newest, '3 done end']);
});
