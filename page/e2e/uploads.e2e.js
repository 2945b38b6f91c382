// Files from the person's device into the project, from the Files view: the
// chosen files go to the host in parts of a few megabytes, each as its own
// bytes (PUT /upload) rather than Base64 in a call, are added to the
// top of the project's folder under free names and listed; a cancel between
// calls drops what was sent, and a call that fails is sent again without
// losing what went before it.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {WAIT_MS, openWorkspace, programAndBrowser, temporaryFolder, writeScript} from './support.js';

// More than two calls' worth: the page sends at most 4 MiB a call.
const BIG = 9 * 1024 * 1024 + 5;

// A part sent as its bytes, as "path@offset"; null for any other request.
function partOf(request) {
  const address = new URL(request.url());
  if (request.method() !== 'PUT' || address.pathname !== '/upload') return null;
  return `${address.searchParams.get('path')}@${address.searchParams.get('offset')}`;
}

// The upload operations and parts the page asks for, in order.
function uploadCalls(page) {
  const kinds = [];
  page.on('request', (request) => {
    const part = partOf(request);
    if (part) return void kinds.push(part);
    if (!request.url().endsWith('/rpc')) return;
    const kind = request.postDataJSON()?.params?.operation?.kind;
    if (typeof kind === 'string' && kind.startsWith('upload_')) kinds.push(kind);
  });
  return kinds;
}

// The Files view in a new page: the project's folder, the page, the view
// and the upload operations the page asks for from now on.
async function filesView(run) {
  const folder = await run.program.projectFolder();
  const page = await openWorkspace(run.browser, run.program.address);
  await page.click('a.view-link[data-view="files"]');
  const view = page.locator('#view-files');
  await view.locator('.upload-open').waitFor({timeout: WAIT_MS});
  return {folder, page, view, kinds: uploadCalls(page)};
}

// What is left of the uploads but the markers of added ones, which stay to
// answer an add again whose answer was lost.
const uploadsLeft = (run) => {
  const folder = path.join(run.program.store, 'uploads');
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((name) => !name.endsWith('.done')) : [];
};

describe('files uploaded into the project', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Nothing to do.'}]), delayMs: 5});

  test('chosen files are sent in parts, added under free names and listed', async () => {
    fs.writeFileSync(path.join(await run.program.projectFolder(), 'notes.txt'), 'already here\n');
    const {folder, view, kinds} = await filesView(run);
    await view.locator('.file-entry[data-path="notes.txt"]').waitFor({timeout: WAIT_MS});
    const big = crypto.randomBytes(BIG);
    await view.locator('.upload-picker').setInputFiles([
      {name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('from my device\n')},
      {name: 'big.bin', mimeType: 'application/octet-stream', buffer: big},
      {name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0)},
    ]);
    const status = view.locator('.upload-status.tone-success');
    await status.waitFor({timeout: WAIT_MS});
    assert.equal(
      await status.textContent(),
      'Added big.bin, empty.txt, notes 2.txt to the project folder. A name was taken, so notes.txt is notes 2.txt.',
    );
    // No part rides in a call: each goes as its bytes, at most 4 MiB.
    assert.deepEqual(kinds, ['notes.txt@0', 'big.bin@0', 'big.bin@4194289', 'big.bin@8388593', 'empty.txt@0', 'upload_add']);
    assert.equal(fs.readFileSync(path.join(folder, 'notes.txt'), 'utf8'), 'already here\n');
    assert.equal(fs.readFileSync(path.join(folder, 'notes 2.txt'), 'utf8'), 'from my device\n');
    assert.ok(fs.readFileSync(path.join(folder, 'big.bin')).equals(big), 'big.bin arrived whole');
    assert.equal(fs.statSync(path.join(folder, 'empty.txt')).size, 0);
    assert.deepEqual(uploadsLeft(run), []);
    // The listing shows them, and the button takes another upload.
    await view.locator('.file-entry[data-path="notes 2.txt"]').waitFor({timeout: WAIT_MS});
    await view.locator('.file-entry[data-path="big.bin"]').waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.upload-open').isDisabled(), false);
    assert.deepEqual(run.browser.problems, []);
  });

  test('a cancel stops the upload between calls and drops what was sent', async () => {
    const {folder, page, view, kinds} = await filesView(run);
    // The first call waits until the person has pressed Cancel.
    let arrived;
    const reached = new Promise((resolve) => (arrived = resolve));
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/upload?*', async (route) => {
      if (partOf(route.request())) {
        arrived();
        await held;
      }
      await route.continue();
    });
    await view.locator('.upload-picker').setInputFiles([{name: 'dropped.bin', mimeType: 'application/octet-stream', buffer: crypto.randomBytes(BIG)}]);
    await reached;
    assert.match(await view.locator('.upload-words').textContent(), /^Uploading dropped\.bin: 0 KB of 9\.0 MB…$/);
    assert.equal(await view.locator('.upload-open').isDisabled(), true, 'one upload at a time');
    await view.locator('.upload-cancel').click();
    release();
    await view.locator('.upload-status', {hasText: 'The upload was cancelled; nothing was added.'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(kinds, ['dropped.bin@0', 'upload_cancel']);
    assert.equal(fs.existsSync(path.join(folder, 'dropped.bin')), false);
    assert.deepEqual(uploadsLeft(run), []);
    assert.equal(await view.locator('.upload-open').isDisabled(), false);
    assert.deepEqual(run.browser.problems, []);
  });

  test('a call that fails is sent again and the file arrives whole', async () => {
    const {folder, page, view, kinds} = await filesView(run);
    // The second part is lost once on the way.
    let parts = 0;
    await page.route('**/upload?*', async (route) => {
      if (partOf(route.request()) && ++parts === 2) {
        await route.abort('failed');
        return;
      }
      await route.continue();
    });
    const body = crypto.randomBytes(BIG);
    await view.locator('.upload-picker').setInputFiles([{name: 'again.bin', mimeType: 'application/octet-stream', buffer: body}]);
    await view.locator('.upload-error').waitFor({timeout: WAIT_MS});
    // Try again resumes it, not a reload.
    assert.equal(await view.locator('.upload-error').textContent(), 'The upload stopped: the runtime did not answer');
    assert.equal(fs.existsSync(path.join(folder, 'again.bin')), false, 'nothing is added before every part is there');
    await view.locator('.upload-retry').click();
    await view.locator('.upload-status', {hasText: 'Added again.bin to the project folder.'}).waitFor({timeout: WAIT_MS});
    // The first part is not sent again: the retry starts at the lost one.
    assert.deepEqual(kinds, ['again.bin@0', 'again.bin@4194304', 'again.bin@4194304', 'again.bin@8388608', 'upload_add']);
    assert.ok(fs.readFileSync(path.join(folder, 'again.bin')).equals(body), 'again.bin arrived whole');
    assert.deepEqual(uploadsLeft(run), []);
    // The lost call is the one problem the browser reports.
    assert.equal(run.browser.problems.filter((problem) => !/Failed to load resource|Failed to fetch/.test(problem)).length, 0);
  });
});
