// The Automations view: an automation's draft (its name, what starts it and
// its steps), validated, previewed, saved and run; the host's messages are
// shown as it words them, and a run's steps with their state. The
// project's automations are listed beside the draft, each with its runs.
// A saved automation's grant is prepared for review, then activated (its
// schedule starts it from then on), paused or revoked. A webhook
// automation gets its address and secret, checked before it is switched on. The run shown is read
// again as the orchestrator moves it, and the line that named it follows
// it to its end; a run not yet ended can be continued,
// and a start whose outcome the page lost is taken up or withdrawn. A
// webhook automation is tried on a body before anything sends one. A
// schedule that runs an agent's task on its own is made an automation from
// the draft the host derives from it, keeping its task's policies.
import {append, clear, errorText, h, text} from './dom.js';
import {coalesced, projectCaller} from './project.js';
import {stepPlaces} from './step_places.js';

// The draft a person fills in: one agent step for the General conversation,
// with an approval ahead of it when asked for; started by hand, every day
// at a time of day, or by a signed webhook. A time of day makes it daily;
// daily without one is left for the host to word what it lacks.
export function draftOf({name, prompt, approval, at, starts}) {
  const steps = [];
  if (approval) steps.push({id: 'approve', name: 'Approve', action: {kind: 'approval', title: approval, inputs: []}});
  steps.push({id: 'work', name: 'Do the work', action: {kind: 'agent', target: {kind: 'general'}, prompt, inputs: []}});
  let trigger = {kind: 'manual'};
  if (starts === 'webhook') trigger = {kind: 'webhook'};
  else if (at || starts === 'schedule') trigger = {kind: 'schedule', when: {at: at ?? ''}};
  return {name, trigger, inputs: [], steps};
}

// What starts a draft, as the form's choice names it.
export const STARTS = [
  ['manual', 'By hand'],
  ['schedule', 'Every day at a time'],
  ['webhook', 'A signed webhook'],
];

// The lines of a preview: when it would run, and the digest of the draft.
export function previewLines(preview) {
  const next = Array.isArray(preview?.next) ? preview.next : [];
  const kind = preview?.trigger?.kind;
  let when = 'It runs only when started by hand.';
  if (kind === 'webhook') when = 'Its verified webhook starts it.';
  if (kind === 'schedule') when = next.length ? `Next runs: ${next.map((one) => text(one.label)).join(', ')}` : 'The schedule has no coming run.';
  return [when, `Digest ${text(preview?.digest)}`];
}

// How a run's line is toned once it has ended.
const ENDED_TONES = {completed: 'success', failed: 'error', cancelled: 'warning', interrupted: 'warning'};

// The message line of a run as it stands, and its tone: its phase, and the
// run's own words of why when it has them ("failed: …").
export function runMessage(run) {
  const phase = text(run?.phase);
  const why = run?.error ? `: ${text(run.error)}` : '';
  return {line: `Run ${text(run?.id)}: ${phase}${why}`, tone: ENDED_TONES[phase] ?? 'normal'};
}

export class AutomationsView {
  constructor(root, call, refOf) {
    this.root = root;
    this.project = projectCaller(call, refOf);
    this.saved = new Map(); // automation id -> {name, revision, draft, lastRun}
    this.current = null;    // the saved automation the draft is of
    this.adopting = null;   // {draft, schedule?, version?}: a draft made from a schedule, and that schedule until saved
    const field = (label, input) => h('label', {class: 'automation-field'}, label, input);
    this.name = h('input', {class: 'automation-name', 'aria-label': 'Name'});
    this.prompt = h('textarea', {class: 'automation-prompt', rows: 3, 'aria-label': 'What the agent does'});
    this.approval = h('input', {class: 'automation-approval', 'aria-label': 'Approval first (optional)'});
    this.at = h('input', {class: 'automation-at', placeholder: 'HH:MM', 'aria-label': 'Every day at (optional)'});
    this.atRefused = h('p', {class: 'automation-at-refused tone-error', role: 'alert'});
    this.starts = h('select', {class: 'automation-starts', 'aria-label': 'Started by'},
      STARTS.map(([value, label]) => h('option', {value}, label)));
    // The two say the same: a time of day is a daily start, and another
    // choice has no time of day.
    this.at.addEventListener('input', () => {
      if (this.at.value.trim()) this.starts.value = 'schedule';
      this.refuseTime([]);
    });
    this.starts.addEventListener('change', () => {
      if (this.starts.value !== 'schedule') this.at.value = '';
    });
    this.list = h('ul', {class: 'automation-list'});
    this.empty = h('p', {class: 'tone-muted automation-empty'}, 'No automations saved yet: fill in a draft and save it.');
    this.ownSchedules = h('ul', {class: 'automation-schedules'});
    // Shown only while the project has such schedules.
    this.adoptable = h('div', {class: 'automation-adoptable', hidden: true}, h('h3', {}, 'Schedules that run on their own'), this.ownSchedules);
    this.messages = h('div', {class: 'automation-messages', role: 'status'});
    this.run = h('section', {class: 'automation-run'});
    this.history = h('section', {class: 'automation-history'});
    this.grant = h('section', {class: 'automation-grant'});
    this.places = h('section', {class: 'automation-layout'});
    this.pendingStart = h('section', {class: 'automation-pending'});
    this.tryBody = h('section', {class: 'automation-try'});
    this.webhook = h('section', {class: 'automation-webhook'});
    this.shownRun = null; // the id of the run whose steps are shown
    this.lineOf = null;   // the id of the run the message line is of, while it is
    this.pending = null;  // the start kept pending whose outcome is not known
    this.activation = null; // the grant under review or in force
    this.secret = null;     // the webhook secret just made, with its connection
    this.reread = coalesced(() => this.read());
    const button = (label, cls, onclick) => h('button', {type: 'button', class: cls, onclick}, label);
    root.replaceChildren(
      h('h2', {}, 'Automations'),
      h(
        'div',
        {class: 'view-columns'},
        h(
          'div',
          {},
          h('h3', {}, 'Saved'),
          this.list,
          this.empty,
          button('New draft', 'automation-new', () => this.fresh()),
          this.adoptable,
        ),
        h(
          'div',
          {},
          h('h3', {}, 'Draft'),
          field('Name', this.name),
          field('What the agent does', this.prompt),
          field('Ask for approval first (its title)', this.approval),
          field('Started by', this.starts),
          field('Every day at (HH:MM; empty: only by hand)', this.at),
          this.atRefused,
          h(
            'div',
            {class: 'task-actions'},
            button('Validate', 'automation-validate', () => this.validate()),
            button('Preview', 'automation-preview', () => this.preview()),
            button('Save', 'automation-save', () => this.save()),
            button('Run', 'automation-run-start', () => this.start()),
          ),
          h(
            'div',
            {class: 'task-actions'},
            button('Prepare', 'automation-prepare', () => this.prepare()),
            button('Activate', 'automation-activate', () => this.activate()),
            button('Pause', 'automation-pause', () => this.pause()),
            button('Revoke', 'automation-revoke', () => this.revoke()),
          ),
          this.messages,
          this.pendingStart,
          this.grant,
          this.places,
          this.webhook,
          this.tryBody,
          this.run,
          this.history,
        ),
      ),
    );
  }

  shown() {
    this.refresh();
  }

  refresh() {
    if (!this.root.hidden) this.reread();
  }

  // The project's automations, and the runs of the one being edited.
  async read() {
    try {
      const page = await this.project('automations', {});
      this.saved.clear();
      for (const entry of Array.isArray(page?.entries) ? page.entries : []) {
        const id = text(entry.definition?.id);
        this.saved.set(id, {
          name: text(entry.revision?.draft?.name),
          revision: entry.definition?.revision,
          draft: entry.revision?.draft,
          lastRun: entry.last_start?.run ?? null,
          pending: entry.pending_start ?? null,
        });
      }
      this.drawList();
      const schedules = await this.project('schedules', {});
      this.drawOwnSchedules(Array.isArray(schedules) ? schedules : []);
      if (this.current) await this.readHistory(this.current);
      if (this.shownRun) await this.readRun(this.shownRun);
    } catch (error) {
      this.say([errorText(error)], 'error');
    }
  }

  async readHistory(automation) {
    const page = await this.project('automation_history', {automation});
    if (automation !== this.current) return;
    const runs = Array.isArray(page?.runs) ? page.runs : [];
    append(clear(this.history), [
      h('h4', {}, 'Runs'),
      runs.length
        ? h(
            'ul',
            {class: 'automation-runs'},
            runs.map((one) =>
              h(
                'li',
                {},
                h('button', {type: 'button', class: 'automation-run-id', title: text(one.id), onclick: () => this.openRun(text(one.id))}, text(one.id)),
                ` · ${text(one.phase)}`,
                one.error ? h('span', {class: 'tone-error'}, ` · ${text(one.error)}`) : null,
              ),
            ),
          )
        : h('p', {class: 'tone-muted'}, 'No runs yet: Run starts one.'),
    ]);
  }

  draft() {
    // A draft made from a schedule keeps its agent, timing and steps; the
    // person words its name and what the agent does.
    if (this.adopting) {
      const draft = structuredClone(this.adopting.draft);
      draft.name = this.name.value.trim();
      const work = draft.steps.find((step) => step.action?.kind === 'agent');
      if (work) work.action.prompt = this.prompt.value.trim();
      return draft;
    }
    return draftOf({
      name: this.name.value.trim(),
      prompt: this.prompt.value.trim(),
      approval: this.approval.value.trim(),
      at: this.at.value.trim(),
      starts: this.starts.value,
    });
  }

  fresh() {
    this.current = null;
    this.adopt(null);
    this.history.replaceChildren();
    this.drawGrant(null);
    this.drawPending(null);
    this.drawTry(null);
    this.drawWebhook(null);
    this.shownRun = null;
    for (const input of [this.name, this.prompt, this.approval, this.at]) input.value = '';
    this.refuseTime([]);
    this.starts.value = 'manual';
    this.say([]);
    this.run.replaceChildren();
  }

  // Lines under the draft: a running note, the host's issues, or its error.
  say(lines, tone = 'normal') {
    this.lineOf = null;
    this.messages.replaceChildren(...lines.map((line) => h('p', {class: `automation-message tone-${tone}`}, line)));
  }

  async busy(note, work) {
    this.say([note], 'muted');
    try {
      await work();
    } catch (error) {
      this.say([errorText(error)], 'error');
    }
  }

  validate() {
    return this.busy('Checking…', async () => {
      const answer = await this.project('automation_validate', {draft: this.draft()});
      const lines = issueLines(answer);
      if (answer?.can_save) this.say(lines.length ? ['It can be saved.', ...lines] : ['It can be saved.'], lines.length ? 'warning' : 'success');
      else this.say(lines.length ? lines : ['It cannot be saved yet.'], 'error');
    });
  }

  preview() {
    return this.busy('Previewing…', async () => {
      const answer = await this.project('automation_preview', {draft: this.draft()});
      this.say(previewLines(answer));
    });
  }

  // The host's refusal of the draft's time of day, judged alone: on a draft
  // of that trigger and nothing else it could refuse. None for a draft with
  // no time, which is saved unfinished for the host to word what it lacks.
  async timeRefusal(draft) {
    const at = draft.trigger.kind === 'schedule' ? text(draft.trigger.when?.at) : '';
    if (!at) return [];
    const alone = draftOf({name: 'time', prompt: 'time', approval: '', at, starts: 'schedule'});
    const answer = await this.project('automation_validate', {draft: alone});
    return answer?.can_save === false ? (answer.issues ?? []).map((issue) => text(issue.message)) : [];
  }

  // A refused time is said beside its field, which is marked until changed.
  refuseTime(lines) {
    this.atRefused.replaceChildren(...lines.map((line) => h('span', {}, line)));
    if (lines.length) this.at.setAttribute('aria-invalid', 'true');
    else this.at.removeAttribute('aria-invalid');
  }

  save() {
    return this.busy('Saving…', async () => {
      const draft = this.draft();
      const refused = await this.timeRefusal(draft);
      this.refuseTime(refused);
      if (refused.length) {
        this.say(['Not saved: the time of day is not one.'], 'error');
        this.at.focus();
        return;
      }
      const input = {draft, request: globalThis.crypto.randomUUID()};
      if (this.current) Object.assign(input, {automation: this.current, expected: this.saved.get(this.current).revision});
      // The version the person saw: a schedule changed since is refused.
      if (this.adopting?.schedule) input.legacy = {schedule: this.adopting.schedule, expected: this.adopting.version};
      const receipt = await this.project('automation_save', input);
      // Saved, it keeps the schedule's shape through later edits.
      this.adopt(this.adopting ? {draft} : null);
      this.current = text(receipt.automation);
      const saved = {name: draft.name, revision: receipt.revision, draft, lastRun: this.saved.get(this.current)?.lastRun ?? null};
      this.saved.set(this.current, saved);
      this.drawList();
      // A webhook draft gets its connection's section as a saved one does.
      this.drawTry(saved);
      this.drawWebhook(saved);
      this.refresh();
      const said = `Saved ${draft.name ? draft.name : 'the automation without a name'}, revision ${text(receipt.revision)}`;
      // A draft is kept unfinished as it stands: the person is told what it
      // still lacks, since Preview, Prepare and Activate refuse it until then.
      const check = await this.project('automation_validate', {draft}).catch(() => null);
      if (check && check.can_save === false) {
        this.say([`${said}, unfinished: it cannot run until it validates.`, ...issueLines(check)], 'warning');
      } else this.say([`${said}.`], 'success');
    });
  }

  // A start by hand in its three steps, so that an answer lost on the way
  // is recovered rather than repeated: the host keeps the start pending
  // (answering the one already pending, if any), runs that start, and is
  // told the run was seen. A start refused after it was kept pending is
  // taken up again by the next Run.
  start() {
    if (!this.current) {
      this.say(['Save the draft before running it.'], 'warning');
      return Promise.resolve();
    }
    const automation = this.current;
    const saved = this.saved.get(automation);
    return this.busy('Starting the run…', async () => {
      const asked = {automation, expected: saved.revision, request: globalThis.crypto.randomUUID(), inputs: {}};
      if (saved.lastRun) asked.previous = saved.lastRun;
      const pending = await this.project('automation_begin_start', asked);
      // Kept until acknowledged: a start that fails from here on may have run.
      this.drawPending(pending);
      const run = await this.project('automation_run', pending);
      const receipt = await this.project('automation_acknowledge_start', pending);
      this.drawPending(null);
      saved.lastRun = text(receipt?.run ?? run?.id);
      this.sayRun(run);
      this.drawRun(run);
      this.refresh();
    });
  }

  // A start whose outcome is unknown: Run takes it up, Withdraw ends it
  // (the run it had started, if any, is then kept as the last start).
  drawPending(pending) {
    this.pending = pending;
    if (!pending) {
      this.pendingStart.replaceChildren();
      return;
    }
    append(clear(this.pendingStart), [
      h('p', {class: 'tone-warning'}, 'A start is kept waiting: Run takes it up again, or withdraw it.'),
      h('button', {type: 'button', class: 'automation-withdraw', onclick: () => this.withdraw()}, 'Withdraw the start'),
    ]);
  }

  withdraw() {
    if (!this.pending) return Promise.resolve();
    const {automation, expected, request, inputs} = this.pending;
    return this.busy('Withdrawing the start…', async () => {
      const answer = await this.project('automation_cancel_start', {automation, expected, request, inputs: inputs ?? {}});
      this.drawPending(null);
      const saved = this.saved.get(automation);
      if (saved) saved.pending = null;
      if (answer?.run) {
        if (saved) saved.lastRun = text(answer.run.id);
        this.say([`It had started already: run ${text(answer.run.id)}.`]);
        this.drawRun(answer.run);
      } else {
        this.say(['Withdrawn: that start never runs.'], 'success');
      }
      this.refresh();
    });
  }

  async readRun(id) {
    const run = await this.project('automation_execution', {run: id});
    if (this.shownRun === id) this.drawRun(run);
  }

  openRun(id) {
    this.shownRun = id;
    return this.busy('Reading the run…', async () => {
      await this.readRun(id);
      this.say([]);
    });
  }

  // Its driver set going again, for a run nothing drives any more (after the
  // program ended under it); the host answers at once with the run as it is.
  continueRun(id) {
    return this.busy('Continuing the run…', async () => {
      const run = await this.project('automation_start', {run: id});
      this.sayRun(run);
      this.drawRun(run);
    });
  }

  // A webhook automation's body as its saved revision would take it.
  drawTry(saved) {
    if (saved?.draft?.trigger?.kind !== 'webhook') {
      this.tryBody.replaceChildren();
      return;
    }
    const body = h('textarea', {class: 'automation-try-body', rows: 3, 'aria-label': 'Webhook body (JSON)'});
    const result = h('div', {class: 'automation-try-result'});
    append(clear(this.tryBody), [
      h('h4', {}, 'Try a webhook body'),
      body,
      h('button', {type: 'button', class: 'automation-try-send', onclick: () => this.tryInputs(body.value, result)}, 'Try'),
      result,
    ]);
  }

  // A webhook automation's connection: the address and secret the person
  // gives the sender, made on one of the bases this runtime offers; the
  // address checked with a signed preview before Prepare and Activate switch
  // it on; and what the last requests to it were answered.
  drawWebhook(saved) {
    if (saved?.draft?.trigger?.kind !== 'webhook') {
      this.webhook.replaceChildren();
      return;
    }
    const automation = this.current;
    this.project('webhook_get', {automation})
      .then((answer) => {
        if (automation === this.current) this.drawConnection(saved, answer);
      })
      .catch((error) => this.say([errorText(error)], 'error'));
  }

  drawConnection(saved, answer) {
    const endpoint = answer?.endpoint ?? null;
    const bases = Array.isArray(answer?.connection?.bases) ? answer.connection.bases : [];
    const base = h('select', {class: 'automation-webhook-base', 'aria-label': 'Base address'},
      bases.map((one) => h('option', {value: text(one)}, text(one))));
    const other = h('input', {class: 'automation-webhook-other', placeholder: 'https://hooks.example.com/', 'aria-label': 'Or a public HTTPS base'});
    const limit = h('input', {class: 'automation-webhook-limit', type: 'number', min: 1, max: 1000, value: 60, 'aria-label': 'Requests admitted per hour'});
    const draft = endpoint?.draft;
    // Shown while the page stays on the address it was made for.
    const secret = draft && this.secret?.connection === draft.id ? this.secret.text : null;
    const deliveries = Array.isArray(answer?.deliveries) ? answer.deliveries : [];
    append(clear(this.webhook), [
      h('h4', {}, 'Webhook connection'),
      answer?.connection?.available === false
        ? h('p', {class: 'tone-warning'}, 'This runtime has no webhook listener: serve it to take webhooks.')
        : null,
      draft
        ? h('p', {class: 'automation-webhook-address'}, h('code', {}, text(draft.url)), ' · ',
            h('span', {class: `automation-webhook-state availability-${text(draft.availability)}`}, text(draft.availability)))
        : h('p', {class: 'tone-muted'}, 'No address yet: set one up on a base below.'),
      secret
        ? h('p', {class: 'automation-webhook-secret tone-warning'}, 'Give the sender this secret; it is shown only now: ', h('code', {}, secret))
        : null,
      h('label', {class: 'automation-field'}, 'Base', base),
      h('label', {class: 'automation-field'}, 'Or a public HTTPS base', other),
      h('label', {class: 'automation-field'}, 'Requests admitted per hour', limit),
      h('div', {class: 'task-actions'},
        h('button', {type: 'button', class: 'automation-webhook-setup', onclick: () => this.setUpWebhook(saved, other.value.trim() || base.value, limit.value)}, 'Set up the address'),
        draft ? h('button', {type: 'button', class: 'automation-webhook-check', onclick: () => this.checkWebhook(saved, endpoint)}, 'Check the address') : null),
      deliveries.length
        ? h('ul', {class: 'automation-webhook-deliveries'}, deliveries.slice(-10).reverse().map((one) =>
            h('li', {}, `${text(one.state)}${one.reason ? ` · ${text(one.reason)}` : ''}${one.run ? ` · ${text(one.run)}` : ''}`)))
        : null,
    ]);
  }

  setUpWebhook(saved, base, limit) {
    const automation = this.current;
    return this.busy('Setting the address up…', async () => {
      const input = {base, automation, expected: saved.revision, request: globalThis.crypto.randomUUID()};
      if (limit !== '') input.max_per_hour = Number(limit);
      const made = await this.project('webhook_setup', input);
      this.secret = {connection: made?.endpoint?.draft?.id, text: text(made?.secret)};
      const answer = await this.project('webhook_get', {automation});
      if (automation === this.current) this.drawConnection(saved, answer);
      this.say(['Set up: check the address, then Prepare and Activate to switch it on.'], 'success');
    });
  }

  checkWebhook(saved, endpoint) {
    const automation = this.current;
    return this.busy('Checking the address with a signed preview…', async () => {
      try {
        const checked = await this.project('webhook_probe', {endpoint: endpoint.id, connection: endpoint.draft.id});
        this.say([`The address answered its preview (${text(checked?.draft?.availability)}): Prepare, then Activate within five minutes.`], 'success');
      } finally {
        // A failed check is recorded on the address as well.
        const answer = await this.project('webhook_get', {automation}).catch(() => null);
        if (answer && automation === this.current) this.drawConnection(saved, answer);
      }
    });
  }

  tryInputs(body, result) {
    const saved = this.savedOne();
    if (!saved) return Promise.resolve();
    let inputs;
    try {
      inputs = JSON.parse(body);
    } catch {
      this.say(['The body is not JSON.'], 'error');
      return Promise.resolve();
    }
    return this.busy('Trying the body…', async () => {
      const answer = await this.project('automation_preview_inputs', {automation: this.current, expected: saved.revision, inputs});
      const bindings = Array.isArray(answer?.bindings) ? answer.bindings : [];
      result.replaceChildren(
        h('p', {}, `Revision ${text(answer?.revision)} takes it.`),
        bindings.length
          ? h('ul', {class: 'automation-try-bindings'}, bindings.map((one) => h('li', {}, `${text(one.step)} ← ${text(one.input)}`)))
          : h('p', {class: 'tone-muted'}, 'No step reads these inputs.'),
      );
      this.say([]);
    });
  }

  // The grant of the saved automation: prepared for the person to review
  // (its digest is what activating and revoking present), then in force.
  savedOne() {
    if (!this.current) {
      this.say(['Save the draft before preparing it.'], 'warning');
      return null;
    }
    return this.saved.get(this.current);
  }

  prepare() {
    const saved = this.savedOne();
    if (!saved) return Promise.resolve();
    const automation = this.current;
    return this.busy('Preparing…', async () => {
      const activation = await this.project('automation_prepare', {automation, expected: saved.revision});
      this.drawGrant(activation);
      this.say([`Prepared revision ${text(activation?.revision)}: review it, then Activate.`], 'success');
    });
  }

  activate() {
    if (!this.savedOne()) return Promise.resolve();
    if (!this.activation) {
      this.say(['Prepare the automation before activating it.'], 'warning');
      return Promise.resolve();
    }
    const {id, digest} = this.activation;
    return this.busy('Activating…', async () => {
      const definition = await this.project('automation_activate', {automation: this.current, activation: id, digest});
      this.drawGrant({...this.activation, phase: 'active'});
      this.say([definition?.schedule ? 'Active: its schedule starts it.' : 'Active.'], 'success');
      this.refresh();
    });
  }

  pause() {
    if (!this.savedOne()) return Promise.resolve();
    return this.busy('Pausing…', async () => {
      await this.project('automation_pause', {automation: this.current});
      this.say(['Paused: Activate resumes it.'], 'success');
      this.refresh();
    });
  }

  revoke() {
    if (!this.savedOne()) return Promise.resolve();
    if (!this.activation) {
      this.say(['There is no grant to revoke.'], 'warning');
      return Promise.resolve();
    }
    const {id, digest} = this.activation;
    return this.busy('Revoking…', async () => {
      await this.project('automation_revoke', {activation: id, digest});
      this.drawGrant({...this.activation, phase: 'revoked'});
      this.say(['Revoked: prepare it again to switch it on.'], 'success');
      this.refresh();
    });
  }

  // The activation the host read for the automation being edited.
  async readGrant(automation) {
    const answer = await this.project('automation_get', {automation});
    if (automation !== this.current) return;
    this.drawGrant(answer?.activation ?? null);
    const steps = this.saved.get(automation)?.draft?.steps;
    let layout = answer?.layout ?? null;
    // A move is saved against the revision being edited and the canvas as last read.
    const save = async (positions) => {
      layout = await this.project('automation_layout', {
        automation,
        expected: layout?.version ?? 0,
        layout: {version: layout?.version ?? 0, positions},
      });
      return layout;
    };
    this.places.replaceChildren(h('h4', {}, 'Steps in their places'), stepPlaces(steps, layout, save));
  }

  drawGrant(activation) {
    this.activation = activation;
    if (!activation) {
      this.grant.replaceChildren();
      return;
    }
    const models = Object.entries(activation.selections ?? {}).map(([step, chosen]) => `${step}: ${text(chosen?.model)}`);
    append(clear(this.grant), [
      h('h4', {}, 'Grant'),
      h(
        'p',
        {class: 'automation-grant-state'},
        `Revision ${text(activation.revision)} · `,
        h('span', {class: `automation-grant-phase phase-${text(activation.phase)}`}, text(activation.phase)),
      ),
      models.length ? h('p', {class: 'tone-muted'}, `Models: ${models.join(', ')}`) : null,
      h('p', {class: 'tone-muted automation-grant-digest', title: text(activation.digest)}, `Digest ${text(activation.digest)}`),
    ]);
  }

  // The run's line, kept following the run as it is read again until
  // another message takes its place.
  sayRun(run) {
    const {line, tone} = runMessage(run);
    this.say([line], tone);
    this.lineOf = text(run?.id);
  }

  drawRun(run) {
    const steps = Array.isArray(run?.steps) ? run.steps : [];
    this.shownRun = run?.id ? text(run.id) : null;
    if (this.shownRun !== null && this.lineOf === this.shownRun) this.sayRun(run);
    const ended = ['completed', 'failed', 'cancelled'].includes(run?.phase);
    append(clear(this.run), [
      h('h4', {}, 'Steps of the run'),
      run?.id ? h('p', {class: 'automation-run-state tone-muted'}, `${text(run.id)} · ${text(run.phase)}`) : null,
      run?.id && !ended ? h('button', {type: 'button', class: 'automation-continue', onclick: () => this.continueRun(text(run.id))}, 'Continue the run') : null,
      steps.length
        ? h(
            'ol',
            {class: 'automation-steps'},
            steps.map((step) =>
              h(
                'li',
                {class: `automation-step phase-${text(step.phase)}`},
                h('span', {class: 'automation-step-id'}, text(step.id)),
                ' · ',
                h('span', {class: 'automation-step-phase'}, text(step.phase)),
                step.error ? h('span', {class: 'tone-error'}, ` · ${text(step.error)}`) : null,
              ),
            ),
          )
        : h('p', {class: 'tone-muted'}, 'The run has no steps yet.'),
      run?.error ? h('p', {class: 'tone-error'}, text(run.error)) : null,
    ]);
  }

  drawList() {
    this.list.replaceChildren(
      ...[...this.saved].map(([id, saved]) =>
        h(
          'li',
          {dataset: {automation: id}},
          h(
            'button',
            {type: 'button', class: 'automation-open', onclick: () => this.edit(id)},
            h('span', {}, saved.name),
            h('span', {class: 'tone-muted'}, `revision ${text(saved.revision)}`),
          ),
        ),
      ),
    );
    this.empty.hidden = this.saved.size > 0;
  }

  // The schedules that run a task of their own, each offered as the start
  // of an automation.
  drawOwnSchedules(schedules) {
    const own = schedules.filter((schedule) => !schedule.target);
    this.ownSchedules.replaceChildren(
      ...own.map((schedule) =>
        h(
          'li',
          {dataset: {schedule: text(schedule.id)}},
          h('span', {}, text(schedule.objective)),
          h('span', {class: 'tone-muted'}, ` · ${text(schedule.says)}`),
          h('button', {type: 'button', class: 'automation-adopt', onclick: () => this.fromSchedule(text(schedule.id))}, 'Make an automation'),
        ),
      ),
    );
    this.adoptable.hidden = !own.length;
  }

  // The host's draft of the schedule, in the form, to be saved as a new
  // automation; its refusal (the schedule is gone, shares a board item ...)
  // is said as it words it.
  fromSchedule(id) {
    return this.busy('Reading the schedule…', async () => {
      const answer = await this.project('automation_get', {legacy_schedule: id});
      const legacy = answer?.legacy;
      const draft = legacy?.draft;
      // Without the host's draft there is nothing to keep the schedule's
      // shape from: the form stays as it was.
      if (!draft || !Array.isArray(draft.steps)) {
        this.say(['The host sent no draft for this schedule, so it cannot be made an automation here.'], 'error');
        return;
      }
      this.fresh();
      this.adopt({schedule: text(legacy?.schedule), version: legacy?.version, draft});
      this.name.value = text(draft?.name);
      this.prompt.value = text(draft?.steps?.find((step) => step.action?.kind === 'agent')?.action?.prompt);
      this.starts.value = draft?.trigger?.kind === 'schedule' ? 'schedule' : 'manual';
      this.at.value = text(draft?.trigger?.when?.at);
      this.say(['From the schedule: Save makes it an automation that keeps its agent, timing, budget, rules and retries.']);
    });
  }

  // While a draft is made from a schedule its timing and steps are the
  // schedule's, so the form's own choices of them are held.
  adopt(adopting) {
    this.adopting = adopting;
    for (const input of [this.approval, this.at, this.starts]) input.disabled = Boolean(adopting);
  }

  edit(id) {
    const saved = this.saved.get(id);
    this.current = id;
    const steps = Array.isArray(saved.draft?.steps) ? saved.draft.steps : [];
    // One made from a schedule is edited in its own shape, not the form's.
    this.adopt(steps.some((step) => text(step.id).startsWith('legacy-')) ? {draft: saved.draft} : null);
    this.run.replaceChildren();
    this.shownRun = null;
    this.drawPending(saved.pending);
    this.drawTry(saved);
    this.drawWebhook(saved);
    const agent = steps.find((step) => step.action.kind === 'agent');
    const approval = steps.find((step) => step.action.kind === 'approval');
    this.name.value = saved.name;
    this.prompt.value = agent?.action.prompt ?? '';
    this.approval.value = approval?.action.title ?? '';
    const trigger = saved.draft?.trigger;
    this.at.value = trigger?.kind === 'schedule' ? text(trigger.when?.at) : '';
    this.refuseTime([]);
    this.starts.value = STARTS.some(([value]) => value === trigger?.kind) ? trigger.kind : 'manual';
    this.drawGrant(null);
    this.places.replaceChildren();
    this.say([]);
    this.readHistory(id).catch((error) => this.say([errorText(error)], 'error'));
    this.readGrant(id).catch((error) => this.say([errorText(error)], 'error'));
  }
}

// The lines of a validation answer: each issue with its step and field.
function issueLines(answer) {
  const issues = [...(answer?.issues ?? []), ...(answer?.activation_issues ?? [])];
  return issues.map((issue) => [issue.step ? `${issue.step}: ` : '', issue.field ? `${issue.field}: ` : '', text(issue.message)].join(''));
}
