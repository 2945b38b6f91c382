import {h} from './dom.js';

export class WorkItemsView {
  constructor(root) {
    this.root = root;
    root.replaceChildren(h('h2', {}, ''));
  }

  shown() {}
}
