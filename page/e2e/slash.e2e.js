// Typing "/" at the start of the message box offers the chat's commands,
// narrowed as the word grows; a choice fills the box, and the list goes
// once the line is more than a command word.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, openWorkspace, programAndBrowser, temporaryFolder, writeScript} from './support.js';

describe('commands offered as they are typed', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), []), delayMs: 5});

  test('"/" lists the commands, "/he" narrows them, a click fills the box', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const offered = page.locator('#commands li:not([hidden]) .command-name');
    await page.locator('#input').pressSequentially('/');
    await page.locator('#commands').waitFor({timeout: WAIT_MS});
    const all = await offered.allTextContents();
    assert.ok(all.includes('/help') && all.includes('/model') && all.length > 10, `offered: ${all}`);

    await page.locator('#input').pressSequentially('he');
    assert.deepEqual(await offered.allTextContents(), ['/help']);
    await offered.first().click();
    assert.equal(await page.locator('#input').inputValue(), '/help ');
    assert.equal(await page.locator('#commands').isVisible(), false);

    await page.fill('#input', '');
    await page.locator('#input').pressSequentially('/mo');
    await page.locator('#commands').waitFor({timeout: WAIT_MS});
    await page.locator('#input').pressSequentially('del x');
    await page.locator('#commands').waitFor({state: 'hidden', timeout: WAIT_MS});
    await page.fill('#input', '');
    await page.locator('#input').pressSequentially('/zzz');
    assert.equal(await page.locator('#commands').isVisible(), false, 'nothing to offer');
    assert.deepEqual(run.browser.problems, []);
  });
});
