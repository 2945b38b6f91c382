// The Plugins view: the person's MCP servers whose tools the agents use. Each
// row shows whether the server runs, its name and its tools (or the error of
// its last start), with Restart and Remove; the form adds one from the line
// of `/plugin add` (name, KEY=VALUE settings, command, arguments) or from a
// pasted JSON configuration. Changes apply from the agents' next turn. Below
// them are the marketplace choices, chosen by id and removed one by one.
import {errorText, h, hideShown, show} from './dom.js';

export class PluginsView {
  constructor({section, rows, form, input, status, choices, choiceForm, choiceInput}, call) {
    this.parts = {section, rows, status, choices};
    this.call = call;
    section.prepend(h('button', {type: 'button', class: 'panel-close', onclick: () => this.close()}, 'Close'));
    choiceForm.addEventListener('submit', async (event) => {
      event.preventDefault();
      const id = choiceInput.value.trim();
      if (id === '') return;
      try {
        const chosen = await this.call('marketplace_add', {id});
        choiceInput.value = '';
        this.say(`Chose ${chosen.id}.`);
      } catch (error) {
        this.say(errorText(error));
      }
      await this.refresh(false);
    });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const text = input.value.trim();
      if (text === '') return;
      this.say('Starting the server…');
      try {
        const added = await this.call('plugin_add', {text});
        input.value = '';
        this.say(`Added ${added.map((status) => status.name).join(', ')}. Agents may use them from the next turn.`);
      } catch (error) {
        this.say(errorText(error));
      }
      await this.refresh(false);
    });
  }

  toggle() {
    const opening = this.parts.section.hidden;
    show(this.parts.section, opening);
    if (opening) this.refresh();
  }

  // True when the view was open.
  close() {
    return hideShown(this.parts.section);
  }

  say(text) {
    this.parts.status.textContent = text;
  }

  async refresh(clear = true) {
    try {
      const statuses = await this.call('plugins', {});
      if (clear) this.say(statuses === null ? 'This app has no plugins.' : '');
      this.draw(Array.isArray(statuses) ? statuses : []);
      const choices = await this.call('marketplace_plugins', {});
      this.drawChoices(Array.isArray(choices) ? choices : []);
    } catch (error) {
      this.say(errorText(error));
    }
  }

  drawChoices(choices) {
    if (choices.length === 0) {
      this.parts.choices.replaceChildren(h('li', {class: 'plugin-none'}, 'No marketplace choices.'));
      return;
    }
    this.parts.choices.replaceChildren(
      ...choices.map((choice) => {
        const id = String(choice?.id ?? '');
        return h(
          'li',
          {class: 'marketplace-row', dataset: {choice: id}},
          h('span', {class: 'plugin-name'}, id),
          ' ',
          h('button', {type: 'button', onclick: () => this.unchoose(id)}, 'Remove'),
        );
      }),
    );
  }

  async unchoose(id) {
    try {
      await this.call('marketplace_remove', {id});
      this.say(`Removed the choice ${id}.`);
    } catch (error) {
      this.say(errorText(error));
    }
    await this.refresh(false);
  }

  draw(statuses) {
    if (statuses.length === 0) {
      this.parts.rows.replaceChildren(h('li', {class: 'plugin-none'}, 'No plugins yet.'));
      return;
    }
    this.parts.rows.replaceChildren(...statuses.map((status) => this.row(status)));
  }

  row(status) {
    const name = String(status?.name ?? '');
    const tools = Array.isArray(status?.tools) ? status.tools.map(String) : [];
    const detail = status?.running
      ? `${tools.length} ${tools.length === 1 ? 'tool' : 'tools'}: ${tools.join(', ')}`
      : String(status?.error ?? '');
    return h(
      'li',
      {class: 'plugin-row', dataset: {plugin: name, running: String(status?.running === true)}},
      h('span', {class: status?.running ? 'plugin-running' : 'plugin-stopped'}, status?.running ? 'running' : 'stopped'),
      ' ',
      h('span', {class: 'plugin-name'}, name),
      ' ',
      h('span', {class: 'plugin-detail'}, detail),
      ' ',
      h('button', {type: 'button', onclick: () => this.change('plugin_restart', name, `Restarted ${name}.`)}, 'Restart'),
      h('button', {type: 'button', onclick: () => this.change('plugin_remove', name, `Removed ${name}.`)}, 'Remove'),
    );
  }

  async change(method, name, done) {
    this.say('…');
    try {
      const answer = await this.call(method, {name});
      this.say(answer?.error ? `${name} did not start: ${answer.error}` : done);
    } catch (error) {
      this.say(errorText(error));
    }
    await this.refresh(false);
  }
}
