import {test} from 'node:test';
import assert from 'node:assert/strict';

import {modelChoices} from '../js/models.js';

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
