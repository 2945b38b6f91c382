// The Files view shows the project folder as a tree: a folder opens in place
// with its entries under it, a folder inside it opens the same way, a file
// in it opens on its text, and a folder closes again.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {WAIT_MS, openWorkspace, programAndBrowser, temporaryFolder, writeScript} from './support.js';

describe('the Files view as a tree', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), []), delayMs: 5});

  test('folders open in place, a nested file opens, and a folder closes', async () => {
    const folder = await run.program.projectFolder();
    fs.mkdirSync(path.join(folder, 'docs', 'notes'), {recursive: true});
    fs.writeFileSync(path.join(folder, 'top.md'), 'top\n');
    fs.writeFileSync(path.join(folder, 'docs', 'plan.md'), 'the plan\n');
    fs.writeFileSync(path.join(folder, 'docs', 'notes', 'deep.md'), 'deep down\n');

    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('.view-link[data-view="files"]');
    const docs = page.locator('.file-entry[data-path="docs"]');
    await docs.waitFor({timeout: WAIT_MS});
    await docs.locator(':scope > button').click();
    const notes = docs.locator('.file-tree > .file-entry[data-path="docs/notes"]');
    await notes.waitFor({timeout: WAIT_MS});
    assert.equal(await docs.locator(':scope > button').getAttribute('aria-expanded'), 'true');
    assert.deepEqual(await docs.locator(':scope > .file-tree > li .file-name').allTextContents(), ['notes/', 'plan.md']);

    await notes.locator(':scope > button').click();
    const deep = notes.locator('.file-entry[data-path="docs/notes/deep.md"]');
    await deep.waitFor({timeout: WAIT_MS});
    await deep.locator('button').click();
    await page.locator('.file-text', {hasText: 'deep down'}).waitFor({timeout: WAIT_MS});
    // The root stays listed beside the opened folders.
    assert.equal(await page.locator('.file-entry[data-path="top.md"]').count(), 1);

    await docs.locator(':scope > button').click();
    await notes.waitFor({state: 'detached', timeout: WAIT_MS});
    assert.equal(await docs.locator(':scope > button').getAttribute('aria-expanded'), 'false');
    assert.deepEqual(run.browser.problems, []);
  });
});
