// Settings › Integrations: the outside services connected to the QIV Account
// this computer is signed in with. Their credentials stay with QIV Cloud:
// Connect opens the cloud's own page for an offer in the browser, where the
// person finishes, and Remove drops a connection. Agents run the connections'
// reviewed actions through the cloud while the account is signed in.
import {errorText, h, text} from './dom.js';

// What the cloud calls an offer or a connection: its name, else its id.
export const cloudName = (item) => text(item?.name ?? item?.title ?? item?.id);

// The cloud's list under `key` of an answer, or none.
const listOf = (answer, key) => (Array.isArray(answer?.[key]) ? answer[key] : []);

export class CloudIntegrations {
  constructor(root, call) {
    this.call = call;
    this.connections = h('ul', {id: 'cloud-connections'});
    this.offers = h('ul', {id: 'cloud-offers'});
    this.status = h('p', {id: 'cloud-integrations-status', role: 'status'});
    root.replaceChildren(
      h('h3', {}, 'Integrations'),
      h('p', {class: 'tone-muted'}, 'Services connected to your QIV Account. Agents run their reviewed actions through QIV Cloud.'),
      h('h4', {}, 'Connected'),
      this.connections,
      h('h4', {}, 'Available'),
      this.offers,
      h('button', {type: 'button', id: 'cloud-integrations-refresh', onclick: () => this.refresh()}, 'Refresh'),
      this.status,
    );
  }

  ext(name, params = {}) {
    return this.call('ext', {name, params});
  }

  // The catalog and the connections as the cloud has them now.
  async refresh() {
    this.status.textContent = '';
    const [catalog, connected] = await Promise.allSettled([this.ext('devirir.plugins_catalog'), this.ext('devirir.plugins_connections')]);
    const refused = [catalog, connected].filter((one) => one.status === 'rejected').map((one) => errorText(one.reason));
    // Signed out, both say the same: once is enough.
    this.status.textContent = [...new Set(refused)].join(' ');
    const connections = connected.status === 'fulfilled' ? listOf(connected.value, 'connections') : [];
    const offers = catalog.status === 'fulfilled' ? listOf(catalog.value, 'offers') : [];
    this.connections.replaceChildren(
      ...(connected.status === 'fulfilled' && !connections.length ? [h('li', {class: 'tone-muted'}, 'None yet.')] : []),
      ...connections.map((connection) =>
        h(
          'li',
          {class: 'cloud-connection', dataset: {id: text(connection?.id)}},
          h('span', {class: 'cloud-connection-name'}, cloudName(connection)),
          ' ',
          h('button', {type: 'button', class: 'cloud-connection-remove', onclick: () => this.remove(connection)}, 'Remove'),
        ),
      ),
    );
    this.offers.replaceChildren(
      ...offers.map((offer) =>
        h(
          'li',
          {class: 'cloud-offer', dataset: {id: text(offer?.id)}},
          h('span', {class: 'cloud-offer-name'}, cloudName(offer)),
          ' ',
          h('button', {type: 'button', class: 'cloud-offer-connect', onclick: () => this.connect(offer)}, 'Connect'),
        ),
      ),
    );
  }

  async connect(offer) {
    this.status.textContent = '';
    try {
      await this.ext('devirir.plugins_connect', {offer: text(offer?.id)});
      this.status.textContent = `Finish connecting ${cloudName(offer)} in your browser, then Refresh.`;
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  async remove(connection) {
    this.status.textContent = '';
    try {
      await this.ext('devirir.plugins_disconnect', {id: text(connection?.id)});
      await this.refresh();
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }
}
