// The Browser view against the program's own browser: the program starts
// Debian's chromium through the test wrapper, and a fixture site on this
// computer's loopback is opened, seen, clicked, typed into, left and
// returned to, and closed. An address moves the page the view shows; after
// Close the next address opens a page anew. A browser that ends under the
// view and cannot start again is said once and asked for again only when
// the person asks.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {WAIT_MS, browserAsks, openBrowser, openWorkspace, startProgram, temporaryFolder, writeScript} from './support.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const WRAPPER = path.join(here, '..', '..', 'qiv', 'browser', 'testdata', 'chromium-test.sh');
const EVIL = '<img src=x onerror="document.title=\'pwned\'">';

const FIXTURE = `<!doctype html><html><head><title>Fixture</title></head>
<body style="margin:0;background:rgb(250,250,250)">
<button id="b" style="position:absolute;left:100px;top:100px;width:200px;height:60px;border:0;background:rgb(220,30,30)"
  onclick="document.title = 'Clicked'; document.body.style.background = 'rgb(30,160,60)'">Press</button>
<input id="f" style="position:absolute;left:100px;top:300px;width:200px;height:40px"
  oninput="document.title = 'Typed ' + this.value">
</body></html>`;

function fixtureSite() {
  const server = http.createServer((request, response) => {
    const pages = {
      '/': FIXTURE,
      '/second': '<title>Second</title><p>two</p>',
      '/evil': `<title>${EVIL.replaceAll('<', '&lt;')}</title><p>evil</p>`,
    };
    const body = pages[new URL(request.url, 'http://x').pathname];
    response.writeHead(body === undefined ? 404 : 200, {'content-type': 'text/html'});
    response.end(body ?? 'no');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('the Browser view', () => {
  const run = {};
  before(async () => {
    run.site = await fixtureSite();
    run.home = `http://127.0.0.1:${run.site.address().port}/`;
    run.program = await startProgram({
      script: writeScript(temporaryFolder('qiv-page-script-'), []),
      delayMs: 5,
      env: {QIV_BROWSER_BIN: WRAPPER},
    });
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    run.site?.close();
  });

  // The colour of the frame's picture at (x, y) of its own pixels.
  const pixel = (page, x, y) =>
    page.evaluate(
      ([x, y]) => {
        const img = document.querySelector('.browser-frame');
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const context = canvas.getContext('2d');
        context.drawImage(img, 0, 0);
        return [...context.getImageData(x, y, 1, 1).data.slice(0, 3)];
      },
      [x, y],
    );
  const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) < 40);
  const waitFor = async (what, probe) => {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      if (await probe()) return;
      assert.ok(Date.now() < deadline, `waited for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  // Clicks the frame where the picture's own pixel (x, y) is shown.
  const clickFrame = async (page, x, y) => {
    const frame = page.locator('.browser-frame');
    const box = await frame.boundingBox();
    const natural = await frame.evaluate((img) => ({width: img.naturalWidth, height: img.naturalHeight}));
    await page.mouse.click(box.x + (x * box.width) / natural.width, box.y + (y * box.height) / natural.height);
  };

  test('opens a page, shows its frames and takes clicks, typing, Back and Close', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    // The operation each address of the bar was sent with, in order.
    const addressed = [];
    page.on('request', (request) => {
      if (!request.url().endsWith('/rpc')) return;
      const operation = JSON.parse(request.postData() ?? '{}').params?.operation;
      if (typeof operation?.input?.url === 'string') addressed.push([operation.kind, operation.input.url]);
    });
    await page.click('.view-link[data-view="browser"]');
    const title = page.locator('.browser-title');
    // Showing the view starts the browser with a blank page: its first frame
    // comes once it runs (a start that fails is said once, with Try again).
    await page.locator('.browser-frame').waitFor({timeout: WAIT_MS});
    await page.fill('.browser-address', run.home);
    await page.press('.browser-address', 'Enter');
    await page.waitForFunction(() => document.querySelector('.browser-title')?.textContent === 'Fixture', null, {timeout: WAIT_MS});
    await page.locator('.browser-frame').waitFor({timeout: WAIT_MS});
    await waitFor('the fixture in the frame', async () => near(await pixel(page, 110, 110), [220, 30, 30]));
    assert.ok(near(await pixel(page, 20, 20), [250, 250, 250]));

    await clickFrame(page, 200, 130);
    await page.waitForFunction(() => document.querySelector('.browser-title')?.textContent === 'Clicked', null, {timeout: WAIT_MS});
    await waitFor('the fixture\'s reaction in the frame', async () => near(await pixel(page, 20, 20), [30, 160, 60]));

    await clickFrame(page, 200, 320);
    await page.keyboard.type('rye');
    await page.waitForFunction(() => document.querySelector('.browser-title')?.textContent === 'Typed rye', null, {timeout: WAIT_MS});

    await page.fill('.browser-address', `${run.home}second`);
    await page.press('.browser-address', 'Enter');
    await page.waitForFunction(() => document.querySelector('.browser-title')?.textContent === 'Second', null, {timeout: WAIT_MS});
    await page.click('.browser-back');
    await page.waitForFunction(() => /^(Fixture|Typed rye|Clicked)$/.test(document.querySelector('.browser-title')?.textContent), null, {timeout: WAIT_MS});

    await page.fill('.browser-address', `${run.home}evil`);
    await page.press('.browser-address', 'Enter');
    await page.waitForFunction((evil) => document.querySelector('.browser-title')?.textContent === evil, EVIL, {timeout: WAIT_MS});
    assert.equal(await title.locator('*').count(), 0);
    assert.equal(await page.locator('img[src="x"]').count(), 0);

    await page.click('.browser-close');
    await page.locator('.browser-frame').waitFor({state: 'hidden', timeout: WAIT_MS});
    assert.equal(await title.textContent(), '');

    // An address the view does not open: the host's sentence.
    await page.fill('.browser-address', 'example.com');
    await page.press('.browser-address', 'Enter');
    await page.waitForFunction(
      () => document.querySelector('.browser-status')?.textContent === 'the Browser needs an http or https address',
      null,
      {timeout: WAIT_MS},
    );
    assert.deepEqual(addressed, [
      ['browser_navigate', run.home],
      ['browser_navigate', `${run.home}second`],
      ['browser_navigate', `${run.home}evil`],
      ['browser_open', 'example.com'],
    ]);
    assert.deepEqual(run.browser.problems, []);
  });
});

// A browser that ends under the view and cannot be started again: the host
// tries to start it once more at the next ask, and answers every ask after
// that that the page ended, until an address opens it anew. The view says
// why once and asks nothing more until the person does.
describe('a browser that ends under the view', () => {
  const run = {};
  before(async () => {
    run.site = await fixtureSite();
    run.home = `http://127.0.0.1:${run.site.address().port}/`;
    // The test's browser: each start is noted with its process id; the
    // first runs Chromium, every later one ends at once.
    run.bin = temporaryFolder('qiv-once-browser-');
    run.starts = path.join(run.bin, 'starts');
    const wrapper = path.join(run.bin, 'browser');
    fs.writeFileSync(
      wrapper,
      '#!/bin/sh\n' +
        `echo $$ >> '${run.starts}'\n` +
        `[ -e '${run.bin}/started' ] && exit 1\n` +
        `touch '${run.bin}/started'\n` +
        `exec '${WRAPPER}' "$@"\n`,
      {mode: 0o755},
    );
    run.program = await startProgram({script: writeScript(temporaryFolder('qiv-page-script-'), []), delayMs: 5, env: {QIV_BROWSER_BIN: wrapper}});
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    run.site?.close();
  });

  test('is said once, asked for no more, and opened again at its address by Try again', async () => {
    const starts = () => (fs.existsSync(run.starts) ? fs.readFileSync(run.starts, 'utf8').trim().split('\n') : []);
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('.view-link[data-view="browser"]');
    await page.fill('.browser-address', run.home);
    await page.press('.browser-address', 'Enter');
    await page.waitForFunction(() => document.querySelector('.browser-title')?.textContent === 'Fixture', null, {timeout: WAIT_MS});
    assert.equal(starts().length, 1);

    const asked = browserAsks(page);
    await page.evaluate(() => {
      globalThis.statusWrites = [];
      const line = document.querySelector('.browser-status');
      new MutationObserver(() => globalThis.statusWrites.push(line.textContent)).observe(line, {childList: true, characterData: true, subtree: true});
    });
    // The browser ends as a crash would end it.
    process.kill(Number(starts()[0]), 'SIGKILL');
    const again = page.locator('.browser-again');
    await again.waitFor({state: 'visible', timeout: WAIT_MS});
    const said = await page.locator('.browser-status').textContent();
    assert.match(said, /^could not connect to the browser: the browser closed/, 'why it could not start again, not only that the page ended');
    const askedThen = asked.length;
    // Four times the half second the view asks for frames in.
    await page.waitForTimeout(2000);
    assert.equal(asked.length, askedThen, `asked after it was said: ${asked.slice(askedThen).join(', ')}`);
    assert.deepEqual(await page.evaluate(() => globalThis.statusWrites), [said], 'said once');
    assert.equal(starts().length, 2, 'started once more, by the ask after the end');

    // Try again opens the page at its address: one start, said once more.
    await again.click();
    await page.waitForFunction(() => globalThis.statusWrites.length >= 3, null, {timeout: WAIT_MS});
    await page.waitForTimeout(2000);
    assert.equal(starts().length, 3);
    assert.deepEqual(asked.slice(askedThen), ['browser_navigate']);
    assert.equal(await page.locator('.browser-status').textContent(), said);
    assert.equal(await again.isVisible(), true);
    assert.deepEqual(run.browser.problems, []);
  });
});
