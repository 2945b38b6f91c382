// The Calendar view: the project's planned and recorded runs of the next two
// weeks, day by day in the person's own time zone, and its schedules with
// their status; a schedule opens on its latest runs.
import {errorText, h, text} from './dom.js';
import {coalesced, projectCaller} from './project.js';

const DAY_MS = 86_400_000;
export const CALENDAR_DAYS = 14;

function zoneName() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

// The window asked for: from the start of today in the page's zone, two weeks.
export function calendarWindow(now = new Date()) {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return {from_ms: start.getTime(), to_ms: start.getTime() + CALENDAR_DAYS * DAY_MS, timezone: zoneName()};
}

// The events grouped by their local day, in the document's order.
export function eventsByDay(events) {
  const days = new Map();
  for (const event of events) {
    const start = new Date(event.start);
    if (Number.isNaN(start.getTime())) continue;
    const day = start.toLocaleDateString(undefined, {weekday: 'short', day: 'numeric', month: 'short'});
    if (!days.has(day)) days.set(day, []);
    days.get(day).push({event, start});
  }
  return days;
}

const STATE_LABELS = {
  planned: 'Planned',
  running: 'Running',
  needs_you: 'Needs you',
  completed: 'Completed',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

export class CalendarView {
  constructor(root, call, refOf) {
    this.root = root;
    this.project = projectCaller(call, refOf);
    this.reread = coalesced(() => this.read());
    this.days = h('div', {class: 'calendar-days'});
    this.status = h('p', {class: 'calendar-status', role: 'status'});
    this.schedules = h('ul', {class: 'calendar-schedules'});
    this.runs = h('section', {class: 'calendar-runs'});
    root.replaceChildren(
      h('h2', {}, 'Calendar'),
      h(
        'div',
        {class: 'view-columns'},
        h('div', {}, h('h3', {}, 'Schedules'), this.schedules),
        h('div', {}, this.status, this.days, this.runs),
      ),
    );
  }

  shown() {
    this.refresh();
  }

  refresh() {
    if (!this.root.hidden) this.reread();
  }

  async read() {
    try {
      const [calendar, schedules] = await Promise.all([
        this.project('schedules', {calendar: calendarWindow()}),
        this.project('schedules', {}),
      ]);
      this.drawSchedules(Array.isArray(schedules) ? schedules : []);
      this.drawDays(Array.isArray(calendar?.events) ? calendar.events : []);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  drawDays(events) {
    const days = eventsByDay(events);
    this.status.textContent = days.size ? '' : 'Nothing is planned or recorded in the next two weeks.';
    this.days.replaceChildren(
      ...[...days].map(([day, entries]) =>
        h(
          'section',
          {class: 'calendar-day'},
          h('h3', {}, day),
          h(
            'ul',
            {},
            entries.map(({event, start}) =>
              h(
                'li',
                {class: `calendar-event state-${text(event.state)}`, dataset: {event: text(event.id)}, title: text(event.next_action)},
                h('span', {class: 'calendar-time'}, start.toLocaleTimeString(undefined, {hour: '2-digit', minute: '2-digit'})),
                ' ',
                h('span', {class: 'calendar-title'}, text(event.title)),
                ' ',
                h('span', {class: 'calendar-state tone-muted'}, STATE_LABELS[event.state] ?? text(event.state)),
              ),
            ),
          ),
        ),
      ),
    );
  }

  drawSchedules(schedules) {
    this.schedules.replaceChildren(
      ...schedules.map((schedule) =>
        h(
          'li',
          {class: 'calendar-schedule', dataset: {schedule: text(schedule.id)}},
          h(
            'button',
            {type: 'button', onclick: () => this.open(text(schedule.id))},
            h('span', {class: 'calendar-schedule-objective'}, text(schedule.objective)),
            ' ',
            h('span', {class: 'calendar-schedule-says tone-muted'}, text(schedule.says)),
            ' ',
            h('span', {class: 'calendar-schedule-status'}, text(schedule.status)),
          ),
        ),
      ),
    );
    if (!schedules.length) this.schedules.replaceChildren(h('li', {class: 'tone-muted'}, 'Nothing is scheduled.'));
  }

  async open(id) {
    try {
      const shown = await this.project('schedule', {schedule: id});
      const runs = Array.isArray(shown?.runs) ? shown.runs : [];
      this.runs.replaceChildren(
        h('h3', {}, text(shown?.schedule?.objective)),
        runs.length
          ? h('ul', {class: 'calendar-run-list'}, runs.map((run) => h('li', {class: 'calendar-run'}, `${text(run.at)} · ${text(run.state)}`)))
          : h('p', {class: 'tone-muted'}, 'It has not run yet.'),
      );
    } catch (error) {
      this.runs.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
    }
  }
}
