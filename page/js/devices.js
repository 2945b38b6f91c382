// Notifications and devices in Settings › Devices. The switch turns this
// browser's Web Push notices on (the runtime's key, the browser's push
// subscription, `push_add`) and off (`push_remove`, then the subscription
// goes). Each start while notifications are allowed renews the
// registration; a device turned off elsewhere answers "removed" and the
// browser drops its subscription, so it stays off until turned on here
// again. While the page is in view it tells the runtime so every 20 seconds
// (a mark lasts 45), and the runtime does not notify what is on screen.
// The list shows the devices signed in with a code ("Sign out") and every
// other browser that gets notices ("Stop").
import {errorText, h} from './dom.js';

// The service worker that shows a notice's payload.
const WORKER = 'js/notice_worker.js';
const PRESENCE_MS = 20_000;
const NO_KEY = 'Notifications cannot be sent from here.';

// The bytes of a base64url text without padding.
export function base64UrlBytes(text) {
  const plain = text.replaceAll('-', '+').replaceAll('_', '/');
  const binary = atob(plain + '='.repeat((4 - (plain.length % 4)) % 4));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

// What the list calls this browser: its kind and the system it runs on.
export function browserName(agent) {
  const kind = [['Edg/', 'Edge'], ['Firefox/', 'Firefox'], ['Chrome/', 'Chrome'], ['Safari/', 'Safari']]
    .find(([mark]) => agent.includes(mark))?.[1] ?? 'Browser';
  const system = [['Android', 'Android'], ['iPhone', 'iPhone'], ['iPad', 'iPad'], ['Mac OS', 'Mac'], ['Windows', 'Windows'],
    ['Linux', 'Linux']].find(([mark]) => agent.includes(mark))?.[1];
  return system ? `${kind} on ${system}` : kind;
}

// The registered browsers to list beside the signed-in devices: a browser
// named like a signed-in device that gets notices is that device.
export function otherBrowsers(signedIn, browsers) {
  const notified = new Set(signedIn.filter((entry) => entry?.notified === true).map((entry) => String(entry.device ?? '')));
  return browsers.filter((browser) => !notified.has(String(browser?.name ?? '')));
}

export class DevicesView {
  constructor(root, call, scope = globalThis) {
    this.call = call;
    this.scope = scope;
    this.subscription = null;
    this.started = false;
    this.timer = null;
    this.toggle = h('input', {type: 'checkbox', id: 'notify-switch', role: 'switch', onchange: () => this.switched()});
    this.status = h('p', {id: 'devices-status', role: 'status'});
    this.list = h('ul', {id: 'device-rows'});
    root.replaceChildren(
      h('h4', {}, 'Notifications'),
      h('label', {class: 'notify-switch'}, this.toggle, ' Notify this browser'),
      this.status,
      h('h4', {}, 'Signed-in devices and browsers'),
      this.list,
    );
    if (!this.pushable()) {
      this.toggle.disabled = true;
      this.status.textContent = 'This browser cannot get notifications.';
    }
  }

  pushable() {
    const s = this.scope;
    return Boolean(s.navigator?.serviceWorker && s.PushManager && s.Notification);
  }

  async registration() {
    return this.scope.navigator.serviceWorker.register(WORKER);
  }

  // Once a launch: renews what this browser had and starts the presence.
  async start() {
    if (this.started || !this.pushable()) return;
    this.started = true;
    const s = this.scope;
    s.document.addEventListener('visibilitychange', () => this.here());
    s.addEventListener('pagehide', (event) => {
      if (!event.persisted) this.here(false);
    });
    this.timer = s.setInterval(() => {
      if (s.document.visibilityState === 'visible') this.here();
    }, PRESENCE_MS);
    if (s.Notification.permission !== 'granted') return;
    try {
      const subscription = await (await this.registration()).pushManager.getSubscription();
      if (!subscription) return;
      const answer = await this.call('push_add', {subscription: subscription.toJSON(), name: browserName(s.navigator.userAgent), renew: true});
      if (answer?.removed === true) {
        await subscription.unsubscribe();
        return;
      }
      this.subscription = subscription;
      this.toggle.checked = true;
      this.here();
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  // Tells the runtime whether this page is in view; nothing without a
  // subscription.
  here(visible = this.scope.document.visibilityState === 'visible') {
    if (!this.subscription) return;
    this.call('push_here', {endpoint: this.subscription.endpoint, visible}).catch(() => {});
  }

  async switched() {
    const on = this.toggle.checked;
    this.toggle.disabled = true;
    this.status.textContent = '';
    try {
      if (on) await this.turnOn();
      else await this.turnOff();
    } catch (error) {
      this.status.textContent = errorText(error);
    } finally {
      this.toggle.disabled = false;
      this.toggle.checked = this.subscription !== null;
    }
    await this.refresh();
  }

  async turnOn() {
    const s = this.scope;
    if ((await s.Notification.requestPermission()) !== 'granted') {
      this.status.textContent = 'This browser does not allow notifications from this page.';
      return;
    }
    const {key} = await this.call('push_key', {});
    if (typeof key !== 'string' || key === '') {
      this.status.textContent = NO_KEY;
      return;
    }
    const manager = (await this.registration()).pushManager;
    // A subscription made with another key cannot be used with this one.
    const old = await manager.getSubscription();
    if (old) await old.unsubscribe();
    const subscription = await manager.subscribe({userVisibleOnly: true, applicationServerKey: base64UrlBytes(key)});
    try {
      await this.call('push_add', {subscription: subscription.toJSON(), name: browserName(s.navigator.userAgent)});
    } catch (error) {
      await subscription.unsubscribe().catch(() => {});
      throw error;
    }
    this.subscription = subscription;
    this.status.textContent = 'This browser gets notifications.';
    this.here();
  }

  async turnOff() {
    const subscription = this.subscription ?? (await (await this.registration()).pushManager.getSubscription());
    if (subscription) {
      await this.call('push_remove', {endpoint: subscription.endpoint});
      await subscription.unsubscribe();
    }
    this.subscription = null;
    this.status.textContent = 'Notifications are off on this browser.';
  }

  async refresh() {
    const [signedIn, browsers] = await Promise.all([
      this.call('devices_signed_in', {}).catch((error) => errorText(error)),
      this.call('push_devices', {}).catch((error) => errorText(error)),
    ]);
    if (!Array.isArray(signedIn) || !Array.isArray(browsers)) {
      this.list.replaceChildren(h('li', {class: 'device-none'}, String(Array.isArray(signedIn) ? browsers : signedIn)));
      return;
    }
    const button = (label, onclick) => h('button', {type: 'button', onclick}, label);
    const rows = [
      ...signedIn.map((entry) =>
        h('li', {class: 'device signed-in', title: String(entry.name ?? ''), dataset: {name: String(entry.name ?? '')}},
          h('strong', {}, String(entry.device ?? '')),
          entry.notified === true ? ' gets notifications ' : ' ',
          button('Sign out', () => this.act('device_sign_out', {name: String(entry.name ?? '')})))),
      ...otherBrowsers(signedIn, browsers).map((browser) =>
        h('li', {class: 'device browser', dataset: {id: String(browser.id ?? '')}},
          h('strong', {}, String(browser.name || 'A browser')), ' gets notifications ',
          button('Stop', () => this.act('push_remove', {id: String(browser.id ?? '')})))),
    ];
    this.list.replaceChildren(...(rows.length ? rows : [h('li', {class: 'device-none'}, 'No devices.')]));
  }

  async act(method, params) {
    this.status.textContent = '';
    try {
      await this.call(method, params);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
    await this.refresh();
  }
}
