// The bar over the workspace: the app's logo and title and the chat's, the
// project picker with its form to open or add one, the model picker with its
// form to name one, and the buttons of the Models and Plugins sections. The
// app's look (theme, accent) comes with the snapshot and is applied here.
import {modelSpecOfLabel} from './chats.js';
import {errorText, h, show} from './dom.js';
import {heldPlaceName} from './held.js';
import {modelChoices} from './models.js';

export class TopBar {
  // summary: () => the chat's summary as last shown; act(method, params): a
  // call that answers a summary, its answer when it went through; status(text):
  // says a refusal or a notice; openModels, openPlugins: the buttons' sections.
  constructor(parts, call, {summary, act, status, openModels, openPlugins}) {
    this.parts = parts;
    this.call = call;
    this.summary = summary;
    this.act = act;
    this.status = status;
    this.modelsLoaded = false;
    const {projectPicker, projectForm, modelPicker, modelForm} = parts;
    projectPicker.addEventListener('change', (event) => {
      if (event.target.value) this.act('open_project', {id: event.target.value}).then((answer) => this.keepProject(answer));
    });
    projectForm.addEventListener('submit', (event) => {
      event.preventDefault();
      const name = parts.projectName.value.trim();
      const path = parts.projectPath.value.trim();
      const done = path ? this.act('add_project', {name, path}) : this.act('switch_project', {name});
      done.then((answer) => {
        this.keepProject(answer);
        if (answer) event.target.reset();
      });
    });
    modelPicker.addEventListener('change', (event) => {
      if (event.target.value) this.setModel(event.target.value);
    });
    modelForm.addEventListener('submit', (event) => {
      event.preventDefault();
      const spec = parts.modelSpec.value.trim();
      if (spec) this.setModel(spec).then((ok) => ok && event.target.reset());
    });
    modelPicker.addEventListener('focus', () => this.modelsLoaded || this.loadModels());
    parts.modelsOpen.addEventListener('click', openModels);
    parts.pluginsOpen.addEventListener('click', openPlugins);
  }

  applyUi(ui) {
    const root = document.documentElement;
    if (['light', 'dark', 'system'].includes(ui.theme)) root.dataset.theme = ui.theme;
    if (typeof ui.accent === 'string' && ui.accent !== '') root.style.setProperty('--accent', ui.accent);
    const logo = this.parts.logo;
    if (typeof ui.logo === 'string' && ui.logo !== '') {
      // A logo the app names but does not serve leaves no broken image.
      logo.addEventListener('error', () => show(logo, false), {once: true});
      logo.src = ui.logo;
      show(logo, true);
    }
  }

  // The names the summary gives: the app's, the model's, the chat's.
  showSummary(summary) {
    this.parts.title.textContent = String(summary.name ?? '');
    this.parts.modelLabel.textContent = String(summary.model ?? '');
    this.parts.sessionTitle.textContent = String(summary.session?.title ?? '');
    // Cut to the room the bar leaves; the whole title on hover.
    this.parts.sessionTitle.title = this.parts.sessionTitle.textContent;
    // A chat another computer holds picks among that computer's models.
    const place = heldPlaceName(summary);
    if (place !== this.modelsPlace) this.forgetModels();
    this.selectModel();
  }

  // The next look at the picker lists the models again.
  forgetModels() {
    this.modelsLoaded = false;
    this.modelsPlace = heldPlaceName(this.summary());
  }

  async loadProjects() {
    try {
      const projects = await this.call('projects', {});
      this.parts.projectPicker.replaceChildren(
        ...(Array.isArray(projects) ? projects : []).map((project) => {
          const name = String(project.name ?? project.id);
          return h('option', {value: String(project.id), title: name}, name);
        }),
      );
      this.selectProject();
    } catch (error) {
      this.status(errorText(error));
    }
  }

  // The picker shows the project in front of the person; a long name is cut
  // to the picker's room, its whole text on hover.
  selectProject() {
    const picker = this.parts.projectPicker;
    const id = this.summary()?.project?.id;
    if (typeof id === 'string') picker.value = id;
    picker.title = picker.selectedOptions[0]?.textContent ?? '';
  }

  async loadModels() {
    try {
      const place = heldPlaceName(this.summary());
      const backends = await (place ? this.call('place_models', {place}) : this.call('models', {}));
      if (place !== heldPlaceName(this.summary())) return;
      const groups = (Array.isArray(backends) ? backends : []).map((backend) =>
        h(
          'optgroup',
          {label: `${backend.label ?? backend.provider}${backend.ready ? '' : ' (not ready)'}`},
          modelChoices(backend).map(({spec, label}) => h('option', {value: `${backend.provider}:${spec}`}, label)),
        ),
      );
      this.parts.modelPicker.replaceChildren(h('option', {value: ''}, 'Choose a model'), ...groups);
      this.modelsLoaded = true;
      this.selectModel();
    } catch (error) {
      this.status(errorText(error));
    }
  }

  async setModel(spec) {
    const answer = await this.act('model', {spec});
    // A refused choice leaves the picker on the model in use; a chosen one
    // its provider lacks is said in the host's words.
    if (!answer) this.selectModel();
    else if (typeof answer.notice === 'string') this.status(answer.notice);
    // Another computer's model is that computer's to keep; a model named
    // without its provider is kept under the provider the host gave it.
    if (answer && !heldPlaceName(answer)) {
      this.keep('devirir.use_model', {spec: spec.includes(':') ? spec : modelSpecOfLabel(answer.model)});
    }
    return Boolean(answer);
  }

  // The next start opens on the project and the model chosen here, once
  // the host's own call has gone through.
  keepProject(answer) {
    const name = answer?.project?.name;
    if (typeof name === 'string' && name !== '') this.keep('devirir.use_project', {name});
  }

  async keep(name, params) {
    try {
      await this.call('ext', {name, params});
    } catch (error) {
      this.status(errorText(error));
    }
  }

  // The picker shows the model in use, listed or not.
  selectModel() {
    const picker = this.parts.modelPicker;
    const spec = modelSpecOfLabel(this.summary()?.model);
    picker.querySelector('option[data-in-use]')?.remove();
    if (spec !== '' && ![...picker.options].some((option) => option.value === spec)) {
      // Right after "Choose a model", ahead of the providers' groups.
      picker.insertBefore(h('option', {value: spec, dataset: {inUse: 'true'}}, spec), picker.firstElementChild?.nextSibling ?? null);
    }
    picker.value = spec;
  }
}
