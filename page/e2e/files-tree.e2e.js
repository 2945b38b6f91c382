// The Files view shows the project folder as a tree: a folder opens in place
// with its entries under it, a folder inside it opens the same way, a file
// in it opens on its text, and a folder closes again; a file whose name is
// not UTF-8 opens from its listing; an agent's listing that finds nothing
// says so of the folder.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {WAIT_MS, chooseAuto, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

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

  test('a file whose name is not UTF-8 opens from its listing', async () => {
    const folder = await run.program.projectFolder();
    // "caf" and the Latin-1 byte of é: a name no UTF-8 text can spell.
    fs.writeFileSync(Buffer.concat([Buffer.from(path.join(folder, 'caf')), Buffer.from([0xe9]), Buffer.from('.txt')]),
      'written in Latin-1\n');
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('.view-link[data-view="files"]');
    const entry = page.locator('.file-entry', {hasText: 'caf\uFFFD.txt'});
    await entry.waitFor({timeout: WAIT_MS});
    await entry.locator('button').first().click();
    await page.locator('.file-text', {hasText: 'written in Latin-1'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('a listing that finds nothing', () => {
  const script = [
    {content: 'Looking.', tool_calls: [{name: 'files.list', arguments: {path: 'empty'}}]},
    {content: 'There is nothing there.\nThe folder is empty.'},
  ];
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), script), delayMs: 5, prepare: chooseAuto});

  test('says so of the folder it looked in', async () => {
    fs.mkdirSync(path.join(await run.program.projectFolder(), 'empty'));
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'List the empty folder');
    await page.locator('.turn[data-finished="true"]').waitFor({timeout: WAIT_MS});
    const shown = await page.locator('#transcript').innerText();
    assert.match(shown, /Looking in empty\n\(empty folder\)/);
    assert.doesNotMatch(shown, /entry\(ies\)/);
    assert.deepEqual(run.browser.problems, []);
  });
});
