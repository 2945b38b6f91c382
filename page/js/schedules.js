// The project's schedules in the side panel: each with its status line and
// how its last run ended, run now, paused and resumed, or stopped; the one
// the person opened shows its latest runs. Read whole each time the
// orchestrator says something changed.
import {errorText, h, text} from './dom.js';
import {coalesced, projectCaller, reported} from './project.js';

export class SideSchedules {
  constructor({root, status}, call, ref) {
    this.parts = {root, status};
    this.ref = ref;
    this.project = projectCaller(call, ref);
    this.opened = null; // the schedule whose runs are shown
    this.running = new Set(); // schedules with a Run now in flight
    this.reread = coalesced(() => this.read());
  }

  refresh() {
    if (this.ref()) this.reread();
  }

  async read() {
    const ref = this.ref();
    try {
      const schedules = await this.project('schedules', {});
      const shown = this.opened ? await this.readRuns(this.opened) : null;
      if (ref === this.ref()) this.draw(Array.isArray(schedules) ? schedules : [], shown);
    } catch (error) {
      if (ref === this.ref()) this.parts.status.textContent = errorText(error);
    }
  }

  // A schedule that is gone closes its runs rather than failing the list.
  async readRuns(id) {
    try {
      return await this.project('schedule', {schedule: id});
    } catch {
      this.opened = null;
      return null;
    }
  }

  // The list is read again however the command ended.
  command(kind, input) {
    return reported(this.project(kind, input), this.parts.status, () => this.refresh());
  }

  // One press starts at most one run: the request id lets the host answer
  // a second delivery of the same press with the run it already started.
  runNow(id) {
    if (this.running.has(id)) return Promise.resolve();
    this.running.add(id);
    this.opened = id;
    return this.command('schedule_run', {schedule: id, request: globalThis.crypto.randomUUID()}).finally(() =>
      this.running.delete(id),
    );
  }

  open(id) {
    this.opened = this.opened === id ? null : id;
    this.refresh();
  }

  draw(schedules, shown) {
    this.parts.status.textContent = schedules.length ? '' : 'Nothing is scheduled.';
    this.parts.root.replaceChildren(
      ...schedules.map((schedule) => this.drawSchedule(schedule, shown?.schedule?.id === schedule.id ? shown : null)),
    );
  }

  drawSchedule(schedule, shown) {
    const id = text(schedule.id);
    const button = (label, cls, onclick) => h('button', {type: 'button', class: cls, onclick}, label);
    // An automation's schedule is paused and removed through its automation.
    const own = !schedule.target;
    return h(
      'section',
      {class: `side-schedule state-${text(schedule.state)}`, dataset: {schedule: id}},
      h('div', {class: 'side-schedule-objective'}, text(schedule.objective)),
      h('div', {class: 'side-schedule-says tone-muted'}, text(schedule.says)),
      h('div', {class: 'side-schedule-status'}, text(schedule.status)),
      schedule.last ? h('div', {class: 'side-schedule-last tone-muted'}, `Last: ${text(schedule.last)}`) : null,
      h(
        'div',
        {class: 'side-schedule-actions'},
        button('Run now', 'schedule-run', () => this.runNow(id)),
        own && !schedule.paused ? button('Pause', 'schedule-pause', () => this.command('schedule_pause', {schedule: id})) : null,
        own && schedule.paused ? button('Resume', 'schedule-resume', () => this.command('schedule_resume', {schedule: id})) : null,
        own ? button('Stop', 'schedule-stop', () => this.command('unschedule', {schedule: id})) : null,
        button(shown ? 'Hide runs' : 'Runs', 'schedule-runs-toggle', () => this.open(id)),
      ),
      shown ? this.drawRuns(Array.isArray(shown.runs) ? shown.runs : []) : null,
    );
  }

  drawRuns(runs) {
    if (!runs.length) return h('p', {class: 'side-schedule-runs tone-muted'}, 'It has not run yet.');
    return h(
      'ul',
      {class: 'side-schedule-runs'},
      runs.map((run) =>
        h(
          'li',
          {class: `side-schedule-run state-${text(run.state)}`, dataset: {task: text(run.task)}},
          `${text(run.at)} · ${text(run.state)}`,
          run.waiting_on ? h('span', {class: 'tone-muted'}, ` · waiting for ${text(run.waiting_on)}`) : null,
          run.error ? h('span', {class: 'tone-error'}, ` · ${text(run.error)}`) : null,
        ),
      ),
    );
  }
}
