// The Skills view: the skills the project's turns see and the reviewed
// packages. A package that changed after the person saw it is refused in
// words and the view stays as it was; installed as seen, its skill joins the
// table; removed, it leaves again.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, demoScript, openWorkspace, programAndBrowser} from './support.js';

const PACKAGE = 'qiv.software-delivery';

describe('the Skills view', () => {
  const run = programAndBrowser({script: () => demoScript, delayMs: 0});

  test('refuses a changed package in words, installs the reviewed one and removes it', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    // The first install carries another digest than the one shown, as when
    // the package changed between the listing and the click.
    let stale = true;
    await page.route('**/rpc', (route) => {
      const body = route.request().postDataJSON();
      if (!stale || body?.params?.operation?.kind !== 'skill_package_install') return route.continue();
      stale = false;
      body.params.operation.input.digest = `${body.params.operation.input.digest}0`;
      return route.continue({postData: JSON.stringify(body)});
    });
    await page.click('#view-bar a[data-view="skills"]');
    const row = page.locator(`#view-skills .skill-package[data-id="${PACKAGE}"]`);
    await row.waitFor({timeout: WAIT_MS});
    assert.equal(await row.locator('.skill-package-state').textContent(), 'not installed');
    const status = page.locator('#view-skills .skills-status');

    await row.locator('.skill-package-install').click();
    await status.filter({hasText: 'Skill package changed; review the current version'}).waitFor({timeout: WAIT_MS});
    assert.equal(await row.getAttribute('data-installed'), 'false');
    assert.equal(await page.locator('#view-skills .skill[data-name="software-delivery"]').count(), 0);

    await row.locator('.skill-package-install').click();
    await page.locator(`#view-skills .skill-package[data-id="${PACKAGE}"][data-installed="true"]`).waitFor({timeout: WAIT_MS});
    assert.equal(await status.textContent(), '');
    assert.equal(await row.locator('.skill-package-state').textContent(), 'installed 0.1.0-preview.1');
    const skill = page.locator('#view-skills .skill[data-name="software-delivery"]');
    await skill.waitFor({timeout: WAIT_MS});
    assert.equal(await skill.locator('.skill-source').textContent(), `package ${PACKAGE}`);

    await row.locator('.skill-package-remove').click();
    await page.locator(`#view-skills .skill-package[data-id="${PACKAGE}"][data-installed="false"]`).waitFor({timeout: WAIT_MS});
    await skill.waitFor({state: 'detached', timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});
