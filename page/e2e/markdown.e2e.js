// An agent's answer reads as Markdown, live and after a reload: headings,
// lists, code blocks and links (which open outside the page), while HTML the
// model writes never runs or reaches the page as markup.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const ANSWER = [
  '## Three things',
  '',
  '- a **passport**',
  '- a charger',
  '',
  '```',
  'echo <b>not bold</b>',
  '```',
  '',
  'See [the guide](https://example.com/guide) for more.',
  '',
  '<img src=x onerror="document.title=\'pwned\'"><script>document.title = "ran"</script><a href="javascript:alert(1)">bad</a>',
].join('\n');

describe('answers in Markdown', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: ANSWER}]), delayMs: 5});

  test('a live and a reloaded answer render the same safe Markdown', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const title = await page.title();
    await sendMessage(page, 'What do I need?');
    for (const reloaded of [false, true]) {
      if (reloaded) await page.reload();
      const answer = page.locator('.turn .from-agent.markdown').last();
      await answer.waitFor({timeout: WAIT_MS});
      assert.equal(await answer.locator('h2').textContent(), 'Three things');
      assert.deepEqual(await answer.locator('ul > li').allTextContents(), ['a passport', 'a charger']);
      assert.equal(await answer.locator('li strong').textContent(), 'passport');
      assert.equal(await answer.locator('pre code').textContent(), 'echo <b>not bold</b>\n');
      const link = answer.locator('a', {hasText: 'the guide'});
      assert.equal(await link.getAttribute('href'), 'https://example.com/guide');
      assert.equal(await link.getAttribute('target'), '_blank');
      assert.match(await link.getAttribute('rel'), /noopener/);
      assert.equal(await answer.locator('script, img, [onerror], a[href^="javascript"]').count(), 0, `reloaded: ${reloaded}`);
      assert.equal(await page.title(), title, 'nothing the model wrote ran');
    }
    assert.deepEqual(run.browser.problems, []);
  });
});
