// Settings: this runtime's devices. Add a device makes a one-time pairing
// code for a browser, a phone or another computer through the runtime's
// pairing route (a code is the signed-in page's to make, never a host
// call's), shows it once with when it runs out, and says where it goes.
// Below it the devices signed in and the browsers that get notices, with
// Sign out and Stop (devices.js). Then the QIV Account's integrations
// (cloud_integrations.js).
import {errorText, h} from './dom.js';
import {CloudIntegrations} from './cloud_integrations.js';
import {DevicesView} from './devices.js';

// The kinds of device a code is made for, and the code each redeems: a
// browser and another computer sign in as a browser does, a phone pairs
// through its own route. Each code says whom it is for: another computer's
// session does not start set-up jobs here, and only it forwards the
// answers of its person there to what waits here.
export const DEVICE_KINDS = [
  {id: 'browser', label: 'A browser', scope: 'owner'},
  {id: 'phone', label: 'A phone', scope: 'external_client'},
  {id: 'computer', label: 'Another computer', scope: 'owner'},
];

// Where a code of the kind is entered; `origin` is this runtime's.
export function codeUse(kind, origin) {
  if (kind === 'phone') return 'Enter this code in QIV mobile.';
  if (kind === 'computer') return `On the other computer, add a computer by the address ${origin} and this code.`;
  return `Open ${origin} in the other browser and enter this code.`;
}

// "It works until 21:40 (10 minutes)." for a code that runs out then.
export function codeExpiry(expiresMs, nowMs, timeText = (ms) => new Date(ms).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'})) {
  const minutes = Math.max(0, Math.round((expiresMs - nowMs) / 60_000));
  return `It works until ${timeText(expiresMs)} (${minutes} ${minutes === 1 ? 'minute' : 'minutes'}).`;
}

export class SettingsView {
  // pair(scope, holder): the runtime's {code, expires_ms}, or a rejection
  // saying why this page cannot make one.
  constructor(root, call, pair, scope = globalThis) {
    this.pair = pair;
    this.scope = scope;
    this.kind = h('select', {id: 'device-kind', 'aria-label': 'Kind of device'},
      ...DEVICE_KINDS.map((kind) => h('option', {value: kind.id}, kind.label)));
    this.make = h('button', {type: 'submit', id: 'device-code-make'}, 'Make a code');
    this.shownCode = h('div', {id: 'device-code', class: 'device-code', hidden: true});
    this.status = h('p', {id: 'add-device-status', role: 'status'});
    const list = h('div', {id: 'devices'});
    const integrations = h('section', {class: 'settings-integrations', 'aria-label': 'Integrations'});
    root.replaceChildren(
      h('h2', {}, 'Settings'),
      h('section', {class: 'settings-devices', 'aria-label': 'Devices'},
        h('h3', {}, 'Devices'),
        h('section', {class: 'add-device', 'aria-label': 'Add a device'},
          h('h4', {}, 'Add a device'),
          h('form', {id: 'add-device-form', class: 'inline-form', onsubmit: (event) => this.submit(event)},
            h('label', {}, 'For ', this.kind), this.make),
          this.shownCode,
          this.status),
        list),
      integrations,
    );
    this.devices = new DevicesView(list, call, scope);
    this.integrations = new CloudIntegrations(integrations, call);
  }

  // Once a launch, what the device list renews (devices.js).
  start() {
    this.devices.start();
  }

  // A code is shown once: coming back to Settings does not show it again.
  shown() {
    this.shownCode.hidden = true;
    this.shownCode.replaceChildren();
    this.status.textContent = '';
    this.devices.refresh();
    this.integrations.refresh();
  }

  async submit(event) {
    event.preventDefault();
    const kind = DEVICE_KINDS.find((one) => one.id === this.kind.value) ?? DEVICE_KINDS[0];
    this.make.disabled = true;
    this.status.textContent = '';
    this.shownCode.hidden = true;
    this.shownCode.replaceChildren();
    try {
      const made = await this.pair(kind.scope, kind.id);
      this.shownCode.replaceChildren(
        h('strong', {class: 'pairing-code'}, String(made?.code ?? '')),
        h('p', {}, codeUse(kind.id, this.scope.location.origin)),
        h('p', {class: 'code-expiry'}, codeExpiry(Number(made?.expires_ms ?? 0), Date.now())),
      );
      this.shownCode.hidden = false;
    } catch (error) {
      this.status.textContent = errorText(error);
    } finally {
      this.make.disabled = false;
    }
  }
}
