// The Skills view: the skills an agent turn of the project sees, wherever
// they come from, and the reviewed skill packages with install and remove.
// An install sends the digest the person was shown, so a package that
// changed since is refused rather than installed unseen.
import {errorText, h, text} from './dom.js';
import {projectCaller, reported} from './project.js';

// Where a skill comes from, as the person reads it.
export function skillSource(skill) {
  return skill.package ? `package ${skill.package}` : 'home or project folder';
}

// What a package's row says of it beside its name.
export function packageState(view) {
  if (view.error) return text(view.error);
  if (!view.installed) return view.available ? 'not installed' : 'not available';
  const version = text(view.installed_version || view.version);
  return view.update_available ? `installed ${version}; ${text(view.version)} is available` : `installed ${version}`;
}

export class SkillsView {
  constructor(root, call, refOf) {
    this.root = root;
    this.project = projectCaller(call, refOf);
    this.skills = h('tbody');
    this.packages = h('ul', {class: 'skill-packages'});
    this.status = h('p', {class: 'skills-status', role: 'status'});
    this.empty = h('p', {class: 'skills-empty tone-muted'});
    root.replaceChildren(
      h('h2', {}, 'Skills'),
      h('table', {class: 'skills-table'}, h('thead', {}, h('tr', {}, h('th', {}, 'Skill'), h('th', {}, 'What it is for'), h('th', {}, 'From'))), this.skills),
      this.empty,
      h('h3', {}, 'Reviewed packages'),
      this.packages,
      this.status,
    );
  }

  shown() {
    this.refresh();
  }

  async refresh() {
    if (this.root.hidden) return;
    const [skills, packages] = await Promise.all([
      this.project('skills', null).catch((error) => errorText(error)),
      this.project('skill_packages', null).catch((error) => errorText(error)),
    ]);
    const problems = [skills, packages].filter((answer) => typeof answer === 'string');
    if (problems.length) this.status.textContent = problems.join(' ');
    if (Array.isArray(skills)) this.drawSkills(skills);
    if (Array.isArray(packages)) this.drawPackages(packages);
  }

  drawSkills(skills) {
    this.skills.replaceChildren(
      ...skills.map((skill) =>
        h(
          'tr',
          {class: 'skill', dataset: {name: text(skill.name)}},
          h('td', {class: 'skill-name'}, text(skill.name)),
          h('td', {class: 'skill-description'}, text(skill.description)),
          h('td', {class: 'skill-source tone-muted'}, skillSource(skill)),
        ),
      ),
    );
    this.empty.textContent = skills.length ? '' : 'No skills yet: install a package below, or put one in a skills folder.';
  }

  drawPackages(packages) {
    this.packages.replaceChildren(
      ...packages.map((view) =>
        h(
          'li',
          {class: 'skill-package', dataset: {id: text(view.id), installed: view.installed ? 'true' : 'false'}},
          h('span', {class: 'skill-package-name'}, `${text(view.name)} ${text(view.version)}`),
          h('span', {class: 'skill-package-publisher tone-muted'}, text(view.publisher)),
          h('span', {class: 'skill-package-summary'}, text(view.summary)),
          h('span', {class: 'skill-package-state tone-muted'}, packageState(view)),
          (!view.installed || view.update_available) && view.available
            ? h('button', {type: 'button', class: 'skill-package-install', onclick: () => this.install(view)}, view.installed ? 'Update' : 'Install')
            : null,
          view.installed ? h('button', {type: 'button', class: 'skill-package-remove', onclick: () => this.remove(view)}, 'Remove') : null,
        ),
      ),
    );
  }

  install(view) {
    return reported(this.project('skill_package_install', {id: text(view.id), digest: text(view.digest)}), this.status, () => this.refresh());
  }

  remove(view) {
    return reported(this.project('skill_package_remove', {id: text(view.id)}), this.status, () => this.refresh());
  }
}
