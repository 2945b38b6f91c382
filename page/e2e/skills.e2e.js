// Skills in the chat: `/skills` lists what the conversation can read, with a
// built-in row, and names the folders where more go; `/skills install`
// installs a reviewed package, whose skill then joins the table.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, currentRef, demoScript, openWorkspace, programAndBrowser, sendMessage} from './support.js';

async function skillOp(program, kind, input) {
  try {
    return {answer: await program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}})};
  } catch (error) {
    return {error: String(error)};
  }
}

describe('skills', () => {
  const run = programAndBrowser({script: () => demoScript, delayMs: 0});

  test('/skills shows the table and /skills install adds a reviewed package', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, '/skills');
    await page
      .locator('.block-text', {hasText: 'The conversation reads them when a task fits; an agent reads the ones it was given. More go in '})
      .last()
      .waitFor({timeout: WAIT_MS});
    const sentence = await page.locator('.block-text', {hasText: 'More go in '}).last().textContent();
    assert.match(sentence, /\.agents\/skills or .*\/skills\.$/);
    const builtIn = page.locator('.block-table tr', {hasText: 'built in'}).first();
    await builtIn.waitFor({timeout: WAIT_MS});
    assert.equal((await builtIn.locator('td').allTextContents())[1], 'built in');

    await sendMessage(page, '/skills install qiv.software-delivery');
    await page
      .locator('.block-text', {hasText: 'Installed Software delivery on this computer.'})
      .last()
      .waitFor({timeout: WAIT_MS});
    const views = await skillOp(run.program, 'skill_packages', null);
    const delivery = views.answer.find((v) => v.id === 'qiv.software-delivery');
    assert.equal(delivery.installed, true);
    assert.equal(delivery.installed_version, '0.1.0-preview.1');
    assert.equal(delivery.error, null);

    await sendMessage(page, '/skills');
    const row = page.locator('.block-table tr', {hasText: 'software-delivery'}).last();
    await row.waitFor({timeout: WAIT_MS});
    assert.equal((await row.locator('td').allTextContents())[1], 'all projects');
    assert.deepEqual(run.browser.problems, []);
  });

  test('a previewed document installs only with the digest the person saw', async () => {
    const source = JSON.stringify({
      id: 'team.release-notes', name: 'Release notes', summary: '', publisher: 'Team', version: '1',
      skills: [{name: 'release-notes', files: {'SKILL.md': '---\nname: release-notes\ndescription: Write release notes.\n---\nList the changes.\n'}}],
    });
    const preview = (await skillOp(run.program, 'skill_packages', {source})).answer;
    assert.match(preview.digest, /^[0-9a-f]{64}$/);
    assert.equal(preview.package.id, 'team.release-notes');
    const stale = await skillOp(run.program, 'skill_package_install', {source, digest: '0'.repeat(64)});
    assert.match(stale.error, /Skill package changed; review the current version/);
    const view = (await skillOp(run.program, 'skill_package_install', {source, digest: preview.digest})).answer;
    assert.equal(view.installed, true);
    assert.equal(view.available, false);
    const skills = (await skillOp(run.program, 'skills', null)).answer;
    assert.equal(skills.find((s) => s.name === 'release-notes').package, 'team.release-notes');
    assert.deepEqual((await skillOp(run.program, 'skill_package_remove', {id: 'team.release-notes'})).answer, {});
  });
});
