// Mermaid itself, in Chromium, as the judge of the diagram checker's test
// corpus (qiv/tools/diagram/testdata/corpus.json, which the checker's own
// tests read too): every source the checker accepts, and every stored text
// with its metadata line, parses; a source the checker refuses for its
// callback parses as well, so that refusal is ours, not Mermaid's.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {openBrowser} from './support.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const corpus = JSON.parse(
    fs.readFileSync(path.join(here, '..', '..', 'qiv', 'tools', 'diagram', 'testdata', 'corpus.json'), 'utf8'));
const mermaidScript = path.join(here, '..', 'node_modules', 'mermaid', 'dist', 'mermaid.min.js');

let browser;
let page;

before(async () => {
  browser = await openBrowser();
  page = await browser.newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  await page.addScriptTag({path: mermaidScript});
  await page.evaluate(() => window.mermaid.initialize({startOnLoad: false, securityLevel: 'strict'}));
});

after(async () => {
  await browser?.close();
});

// Mermaid's verdict on one text: null when it parses, else its message.
async function parseError(text) {
  return page.evaluate(async (source) => {
    try {
      await window.mermaid.parse(source);
      return null;
    } catch (error) {
      return String(error?.message ?? error);
    }
  }, text);
}

test('the corpus holds accepted sources of every kind and a refused callback', () => {
  const kinds = new Set(corpus.filter((c) => c.stored).map((c) => c.kind));
  for (const kind of ['flowchart', 'sequence', 'class', 'state', 'er', 'component', 'dependency', 'architecture',
    'orchestration']) {
    assert.ok(kinds.has(kind), `an accepted ${kind} diagram`);
  }
  assert.ok(corpus.some((c) => c.refused), 'a refused sample');
});

test('every accepted source and its stored text parse', async () => {
  for (const sample of corpus.filter((c) => c.stored)) {
    assert.equal(await parseError(sample.source), null, `${sample.kind} "${sample.title}" source`);
    assert.ok(sample.stored.startsWith('%% qiv-diagram {'), 'the stored text begins with its metadata line');
    assert.equal(await parseError(sample.stored), null, `${sample.kind} "${sample.title}" stored text`);
  }
});

test('a source refused for its callback is one Mermaid would take', async () => {
  for (const sample of corpus.filter((c) => c.refused)) {
    assert.equal(await parseError(sample.source), null, `"${sample.title}" parses in Mermaid`);
  }
  // The judge does refuse: broken text does not parse.
  assert.notEqual(await parseError('flowchart LR\n  A --> B -->'), null);
});
