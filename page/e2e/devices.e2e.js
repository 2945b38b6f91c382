// Notifications and devices in Settings, in Chromium against the
// real program. The browser's push service is a stand-in (an init script in
// place of PushManager's subscribe and getSubscription, kept in the page's
// storage so that it outlives a reload); everything else is real: the
// runtime's key, its push rows, a device signed in with a pairing code, and
// the service worker showing a push delivered to it.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import {WAIT_MS, demoScript, openBrowser, openSettings, openWorkspace, startProgram, startSavedRuntime} from './support.js';

const base64Url = (bytes) => Buffer.from(bytes).toString('base64url');

// A browser's own keys, as a push subscription holds them.
function browserKeys() {
  const ecdh = crypto.createECDH('prime256v1');
  return {p256dh: base64Url(ecdh.generateKeys()), auth: base64Url(crypto.randomBytes(16))};
}

// The stand-in push service. `fakePush` in storage is the subscription;
// `fakePushDropped` counts unsubscriptions.
function stubPushManager(keys) {
  const stored = () => JSON.parse(localStorage.getItem('fakePush') ?? 'null');
  const subscription = (state) => ({
    endpoint: state.endpoint,
    toJSON: () => ({endpoint: state.endpoint, expirationTime: null, keys: {p256dh: keys.p256dh, auth: keys.auth}}),
    unsubscribe: async () => {
      localStorage.removeItem('fakePush');
      localStorage.setItem('fakePushDropped', String(Number(localStorage.getItem('fakePushDropped') ?? 0) + 1));
      return true;
    },
  });
  PushManager.prototype.getSubscription = async function () {
    const state = stored();
    return state ? subscription(state) : null;
  };
  PushManager.prototype.subscribe = async function (options) {
    const key = btoa(String.fromCharCode(...new Uint8Array(options.applicationServerKey)))
      .replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
    const state = {endpoint: `https://fcm.googleapis.com/fcm/send/page-test-${Date.now()}`, key, userVisibleOnly: options.userVisibleOnly};
    localStorage.setItem('fakePush', JSON.stringify(state));
    return subscription(state);
  };
}

// Every host call the page makes, in order.
function noteCalls(page) {
  const calls = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/rpc') calls.push(JSON.parse(request.postData()));
  });
  return calls;
}

async function until(check, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const fakePush = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('fakePush') ?? 'null'));
const dropped = (page) => page.evaluate(() => Number(localStorage.getItem('fakePushDropped') ?? 0));

describe('notifications and devices', () => {
  const run = {};
  before(async () => {
    run.program = await startProgram({script: demoScript, delayMs: 0});
    run.browser = await openBrowser();
    await run.browser.context.grantPermissions(['notifications'], {origin: new URL(run.program.address).origin});
    await run.browser.context.addInitScript(stubPushManager, browserKeys());
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test('the switch subscribes with the runtime key and registers; a renewal answered removed drops it', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const calls = noteCalls(page);
    await openSettings(page);
    await page.click('#notify-switch');
    await page.locator('#devices-status', {hasText: 'This browser gets notifications.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await page.isChecked('#notify-switch'), true);

    const {key} = await run.program.call('push_key');
    assert.match(key, /^[A-Za-z0-9_-]{87}$/);
    const subscribed = await fakePush(page);
    assert.equal(subscribed.key, key, 'subscribed with the runtime key');
    assert.equal(subscribed.userVisibleOnly, true);
    const names = calls.map((c) => c.method);
    assert.ok(names.indexOf('push_key') < names.indexOf('push_add'), names.join(' '));
    const add = calls.find((c) => c.method === 'push_add');
    assert.equal(add.params.subscription.endpoint, subscribed.endpoint);
    assert.equal(add.params.renew, undefined, 'turning on is not a renewal');
    await until(() => calls.find((c) => c.method === 'push_here'), 'push_here');
    assert.deepEqual(calls.find((c) => c.method === 'push_here').params, {endpoint: subscribed.endpoint, visible: true});
    const devices = await run.program.call('push_devices');
    assert.equal(devices.length, 1);
    assert.equal(devices[0].name, 'Chrome on Linux');
    await page.locator('#device-rows li.browser', {hasText: 'Chrome on Linux'}).waitFor({timeout: WAIT_MS});

    // A page opening again renews; kept, the switch stays on.
    await page.reload();
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    await until(() => calls.filter((c) => c.method === 'push_add' && c.params.renew === true).length === 1, 'the renewal');
    await until(() => page.isChecked('#notify-switch'), 'the switch on after the renewal');
    assert.equal(await dropped(page), 0);

    // Turned off from another device: the next opening drops the subscription.
    assert.equal(await run.program.call('push_remove', {id: devices[0].id}), true);
    await page.reload();
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    await until(async () => (await dropped(page)) === 1, 'the subscription dropped');
    assert.equal(await fakePush(page), null);
    assert.equal(await page.isChecked('#notify-switch'), false);
    assert.deepEqual(await run.program.call('push_devices'), [], 'the renewal stored nothing');

    // On again, then off: the endpoint is removed and the subscription goes.
    await openSettings(page);
    await page.click('#notify-switch');
    await page.locator('#devices-status', {hasText: 'This browser gets notifications.'}).waitFor({timeout: WAIT_MS});
    const again = await fakePush(page);
    assert.equal((await run.program.call('push_devices')).length, 1);
    await page.click('#notify-switch');
    await page.locator('#devices-status', {hasText: 'Notifications are off on this browser.'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(calls.filter((c) => c.method === 'push_remove').map((c) => c.params), [{endpoint: again.endpoint}]);
    assert.equal(await dropped(page), 2);
    assert.deepEqual(await run.program.call('push_devices'), []);
    assert.deepEqual(run.browser.problems, []);
    await page.close();
  });

  test('while in view the page marks this browser present every 20 seconds, and unmarks it when hidden', async () => {
    const page = await run.browser.newPage();
    await page.clock.install();
    const calls = noteCalls(page);
    await page.goto(run.program.address);
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    await openSettings(page);
    await page.click('#notify-switch');
    await page.locator('#devices-status', {hasText: 'This browser gets notifications.'}).waitFor({timeout: WAIT_MS});
    const {endpoint} = await fakePush(page);
    const marks = () => calls.filter((c) => c.method === 'push_here').map((c) => c.params.visible);
    await until(() => marks().length === 1, 'the first mark');

    await page.clock.runFor(20_000);
    await until(() => marks().length === 2, 'the mark renewed after 20 seconds');
    const hide = (state) =>
      page.evaluate((state) => {
        Object.defineProperty(document, 'visibilityState', {value: state, configurable: true});
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    await hide('hidden');
    await until(() => marks().length === 3, 'the mark cleared when hidden');
    await page.clock.runFor(40_000);
    await hide('visible');
    await until(() => marks().length === 4, 'the mark set when shown again');
    await page.evaluate(() => dispatchEvent(new PageTransitionEvent('pagehide', {persisted: false})));
    await until(() => marks().length === 5, 'the mark cleared when the page goes');
    assert.deepEqual(marks(), [true, true, false, true, false], 'hidden, no mark is renewed');
    assert.ok(calls.filter((c) => c.method === 'push_here').every((c) => c.params.endpoint === endpoint));

    await page.click('#notify-switch');
    await page.locator('#devices-status', {hasText: 'Notifications are off on this browser.'}).waitFor({timeout: WAIT_MS});
    await page.clock.runFor(20_000);
    assert.equal(marks().length, 5, 'turned off, nothing is marked');
    assert.deepEqual(run.browser.problems, []);
    await page.close();
  });

  test('a browser the runtime refuses keeps no subscription and says why', async () => {
    const keys = browserKeys();
    for (let i = 0; i < 10; i++) {
      await run.program.call('push_add', {subscription: {endpoint: `https://fcm.googleapis.com/fcm/send/other-${i}`, keys}, name: `Phone ${i}`});
    }
    const page = await openWorkspace(run.browser, run.program.address);
    try {
      await openSettings(page);
      await page.click('#notify-switch');
      await page.locator('#devices-status', {hasText: '10 devices get notifications already; turn one off first'}).waitFor({timeout: WAIT_MS});
      assert.equal(await page.isChecked('#notify-switch'), false);
      assert.equal(await fakePush(page), null, 'the refused subscription is dropped');
      assert.equal(await page.locator('#device-rows li.browser').count(), 10);
    } finally {
      for (const {id} of await run.program.call('push_devices')) await run.program.call('push_remove', {id});
      await page.close();
    }
  });

  test('Stop turns off another browser and Sign out signs out a device paired with a code', async () => {
    const saved = await startSavedRuntime();
    try {
      const session = await fetch(`${saved.origin}/session`, {
        method: 'POST',
        headers: {'content-type': 'application/json', origin: saved.origin},
        body: JSON.stringify({code: await saved.pairingCode(), name: 'Kitchen phone'}),
      });
      assert.equal((await session.json()).ok, true);
      const [entry] = await saved.call('devices_signed_in');
      assert.equal(entry.device, 'Kitchen phone');
      await saved.call('push_add', {
        subscription: {endpoint: 'https://updates.push.services.mozilla.com/wpush/v2/page-test', keys: browserKeys()},
        name: 'Work laptop',
      });

      const page = await openWorkspace(run.browser, saved.address);
      const calls = noteCalls(page);
      await openSettings(page);
      const phone = page.locator('#device-rows li.signed-in', {hasText: 'Kitchen phone'});
      const laptop = page.locator('#device-rows li.browser', {hasText: 'Work laptop'});
      await phone.waitFor({timeout: WAIT_MS});
      await laptop.waitFor({timeout: WAIT_MS});

      await laptop.locator('button', {hasText: 'Stop'}).click();
      await laptop.waitFor({state: 'detached', timeout: WAIT_MS});
      const [{id}] = calls.filter((c) => c.method === 'push_remove').map((c) => c.params);
      assert.match(id, /^[0-9a-f]{32}$/);
      assert.deepEqual(await saved.call('push_devices'), []);

      await phone.locator('button', {hasText: 'Sign out'}).click();
      await phone.waitFor({state: 'detached', timeout: WAIT_MS});
      assert.deepEqual(calls.filter((c) => c.method === 'device_sign_out').map((c) => c.params), [{name: entry.name}]);
      assert.deepEqual(await saved.call('devices_signed_in'), []);
      await page.locator('#device-rows li.device-none', {hasText: 'No devices.'}).waitFor({timeout: WAIT_MS});
      assert.deepEqual(run.browser.problems, []);
      await page.close();
    } finally {
      await saved.stop();
    }
  });

  test('the service worker shows a push as a notice, one per tag', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await openSettings(page);
    await page.click('#notify-switch');
    await page.locator('#devices-status', {hasText: 'This browser gets notifications.'}).waitFor({timeout: WAIT_MS});

    const cdp = await page.context().newCDPSession(page);
    // The browser's own note of each notice it puts on screen, by tag.
    const displayed = [];
    cdp.on('BackgroundService.backgroundServiceEventReceived', ({backgroundServiceEvent: event}) => {
      if (event.eventName !== 'Notification displayed') return;
      displayed.push({registrationId: event.serviceWorkerRegistrationId, tag: event.instanceId});
    });
    await cdp.send('BackgroundService.setRecording', {shouldRecord: true, service: 'notifications'});
    await cdp.send('BackgroundService.startObserving', {service: 'notifications'});
    const registered = new Promise((resolve) => {
      cdp.on('ServiceWorker.workerRegistrationUpdated', ({registrations}) => {
        const ours = registrations.find((r) => r.scopeURL.endsWith('/js/') && !r.isDeleted);
        if (ours) resolve(ours.registrationId);
      });
    });
    await cdp.send('ServiceWorker.enable');
    const registrationId = await registered;
    // The registration is seen while its worker still installs, and a push
    // handed to a worker not yet active is lost: the notices go once it is.
    await until(
      () => page.evaluate(async () => (await navigator.serviceWorker.getRegistration('js/'))?.active?.state === 'activated'),
      'the notice worker to be active',
    );
    const origin = new URL(run.program.address).origin;
    const push = (notice) => cdp.send('ServiceWorker.deliverPushMessage', {origin, registrationId, data: JSON.stringify(notice)});
    await push({id: 'chat:s1:1', title: 'Fix the build', body: 'Run make? Allow once', tag: 'chat:s1'});
    await push({id: 'chat:s1:2', title: 'Fix the build', body: 'Delete build/? Allow once', tag: 'chat:s1'});
    await push({id: 'chat:s2:3', title: 'a chat', body: 'Write notes.md?', tag: 'chat:s2'});
    // getNotifications() forgets for good a notice it finds stored but not
    // yet on screen, so a read while the pushes are still being shown can
    // lose one: the notices are read once all three are up.
    const onScreen = () => displayed.filter((notice) => notice.registrationId === registrationId).map((notice) => notice.tag);
    await until(() => onScreen().length === 3, 'three notices on screen');
    assert.deepEqual(onScreen().sort(), ['chat:s1', 'chat:s1', 'chat:s2']);
    const shown = await page.evaluate(async () => {
      const registration = await navigator.serviceWorker.getRegistration('js/');
      const notices = await registration.getNotifications();
      return notices.map((n) => ({title: n.title, body: n.body, tag: n.tag, id: n.data?.id}));
    });
    shown.sort((a, b) => a.tag.localeCompare(b.tag));
    assert.deepEqual(shown, [
      {title: 'Fix the build', body: 'Delete build/? Allow once', tag: 'chat:s1', id: 'chat:s1:2'},
      {title: 'a chat', body: 'Write notes.md?', tag: 'chat:s2', id: 'chat:s2:3'},
    ]);
    await cdp.detach();
    assert.deepEqual(run.browser.problems, []);
    await page.close();
  });
});
