// The Grants view: the lasting grants of the project ("Always in this
// project" answers), each with remove; after a removal the next such call
// asks again.
import {errorText, h, text} from './dom.js';
import {projectCaller} from './project.js';

export class GrantsView {
  constructor(root, call, refOf) {
    this.root = root;
    this.project = projectCaller(call, refOf);
    this.list = h('ul', {class: 'grants-list'});
    this.status = h('p', {class: 'grants-status', role: 'status'});
    root.replaceChildren(h('h2', {}, 'Grants'), this.list, this.status);
  }

  shown() {
    this.refresh();
  }

  async refresh() {
    if (this.root.hidden) return;
    try {
      const grants = await this.project('grants', null);
      this.draw(Array.isArray(grants) ? grants : []);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  draw(grants) {
    this.list.replaceChildren(
      ...grants.map((grant) =>
        h(
          'li',
          {class: 'grant', dataset: {class: text(grant.class)}},
          h('span', {class: 'grant-action'}, text(grant.action)),
          h('span', {class: 'grant-preview'}, text(grant.preview)),
          h('span', {class: 'grant-when tone-muted'}, text(grant.granted_at)),
          h('button', {type: 'button', class: 'grant-remove', onclick: () => this.remove(text(grant.class))}, 'Remove'),
        ),
      ),
    );
    this.status.textContent = grants.length
      ? ''
      : 'No lasting grants: answering "Always in this project" to an approval puts one here.';
  }

  async remove(grantClass) {
    this.status.textContent = '';
    try {
      await this.project('grant_remove', {class: grantClass});
      await this.refresh();
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }
}
