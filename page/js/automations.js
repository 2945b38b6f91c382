import {h} from './dom.js';

export class AutomationsView {
  constructor(root) {
    this.root = root;
    root.replaceChildren(h('h2', {}, ''));
  }

  shown() {}
}
