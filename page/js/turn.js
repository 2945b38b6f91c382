// The conversation of the chat in front of the person: its stored turns and
// the turn that runs now, whose text grows piece by piece and whose steps are
// shown as activity lines.
import {errorText, h} from './dom.js';
import {showMarkdown} from './markdown.js';

const tone = (value) => `tone-${typeof value === 'string' ? value : 'normal'}`;

export class TurnView {
  constructor(root) {
    this.root = root;
    this.history = h('div', {class: 'history'});
    this.live = h('div', {class: 'live'});
    root.replaceChildren(this.history, this.live);
    this.turn = null; // the running turn's parts
    this.ended = null; // the parts of the turn that ended last, for a late note
    // The view keeps to the conversation's end (its last turn's footer and
    // Trace included) as turns stream and end, as a turn's parts grow after
    // it is shown and as the message box below takes room, until the person
    // scrolls up to read; scrolling back down follows again.
    this.following = true;
    this.placedTop = null; // where the view last put itself
    root.addEventListener('scroll', () => {
      if (root.scrollTop === this.placedTop) return;
      this.following = root.scrollHeight - root.scrollTop - root.clientHeight <= 2;
    });
    if (typeof ResizeObserver === 'function') {
      const keep = new ResizeObserver(() => this.follow());
      for (const node of [root, this.history, this.live]) keep.observe(node);
    }
  }

  follow() {
    if (!this.following) return;
    this.root.scrollTop = this.root.scrollHeight;
    this.placedTop = this.root.scrollTop;
  }

  get empty() {
    return this.history.childElementCount === 0 && this.live.childElementCount === 0;
  }

  clear() {
    this.history.replaceChildren();
    this.live.replaceChildren();
    this.turn = null;
    this.ended = null;
  }

  // Stored turns, oldest first. The chat's read brings only its latest
  // turns: when older ones are stored, a button above them reads the next
  // page back.
  showHistory(turns) {
    this.history.replaceChildren(...turns.map((turn) => this.storedTurn(turn)));
    this.offerEarlier(turns[0]?.index);
    // A chat opens at its latest turn.
    this.following = true;
    this.follow();
  }

  offerEarlier(first) {
    if (!Number.isSafeInteger(first) || first <= 0 || !activityHooks.earlier) return;
    const status = h('span', {class: 'earlier-status', role: 'alert'});
    const button = h('button', {type: 'button', class: 'earlier-turns'}, 'Show earlier turns');
    const row = h('p', {class: 'earlier'}, button, ' ', status);
    button.addEventListener('click', async () => {
      button.disabled = true;
      try {
        const turns = await activityHooks.earlier(first);
        // The chat shown meanwhile may be another one.
        if (!row.isConnected) return;
        const older = (Array.isArray(turns) ? turns : []).filter((turn) => Number.isSafeInteger(turn?.index) && turn.index < first);
        // The person asked to read back: the view stays where they are.
        this.following = false;
        row.replaceWith(...older.map((turn) => this.storedTurn(turn)));
        if (older.length) this.offerEarlier(older[0].index);
      } catch (error) {
        button.disabled = false;
        status.textContent = errorText(error);
      }
    });
    this.history.prepend(row);
  }

  storedTurn(turn) {
    const node = h('article', {class: 'turn', dataset: {index: String(turn.index ?? '')}});
    node.append(h('div', {class: 'message from-person'}, String(turn.input ?? '')));
    if (Array.isArray(turn.steered)) {
      for (const text of turn.steered) node.append(h('div', {class: 'message from-person steered'}, String(text)));
    }
    const lines = h('ul', {class: 'activity'});
    for (const activity of Array.isArray(turn.activity) ? turn.activity : []) lines.append(activityLine(activity));
    if (lines.childElementCount) node.append(lines);
    if (typeof turn.answer === 'string' && turn.answer !== '') {
      const answer = h('div', {class: 'message from-agent'}, shownAnswer(turn.answer));
      node.append(answer);
      showMarkdown(answer, shownAnswer(turn.answer));
    }
    if (turn.cancelled === true) sayStopped(node, lines);
    if (typeof turn.unfinished === 'string') node.append(h('p', {class: 'turn-error tone-warning'}, turn.unfinished));
    if (Array.isArray(turn.footer) && turn.footer.length) node.append(h('p', {class: 'turn-footer'}, turn.footer.join(' · ')));
    if (turn.has_trace === true) footerExtra(node, turn.index);
    for (const post of Array.isArray(turn.posts) ? turn.posts : []) node.append(postView(post));
    return node;
  }

  // A post made into the chat from outside its turns (a delegated task's
  // result), shown where the conversation goes on.
  post(post) {
    if (!post || typeof post !== 'object') return;
    const node = postView(post);
    this.live.append(node);
    this.follow();
  }

  // A report of a chat command, shown where the conversation goes on.
  showReport(node) {
    this.live.append(node);
    this.follow();
  }

  started(input) {
    const answerText = document.createTextNode('');
    const node = h(
      'article',
      {class: 'turn running'},
      h('div', {class: 'message from-person'}, String(input ?? '')),
    );
    const lines = h('ul', {class: 'activity'});
    const answer = h('div', {class: 'message from-agent streaming'}, answerText);
    node.append(lines, answer);
    this.live.append(node);
    this.turn = {node, lines, answer, answerText};
  }

  text(piece) {
    if (!this.turn) this.started('');
    this.turn.answerText.appendData(String(piece ?? ''));
    this.follow();
  }

  // The model's reply that was streamed is no longer valid (a retried or
  // unreadable reply): take its text back out of the answer.
  withdraw(text) {
    if (!this.turn) return;
    this.turn.answerText.data = withdrawText(this.turn.answerText.data, String(text ?? ''));
  }

  step(activity) {
    if (!activity) return;
    if (!this.turn) this.started('');
    // The words written before what the turn does next (a call, a change
    // Plan held back) are its narration, kept as a line above it, as the
    // stored turn shows them; a stop leaves them where they are.
    if (activity.kind !== 'stopped') this.narrate();
    this.turn.lines.append(activityLine(activity));
  }

  // A new step of the model begins: what the last one wrote and did not take
  // back stays as its narration; the answer starts afresh.
  narrate() {
    if (!this.turn) return;
    const said = this.turn.answerText.data.trim();
    this.turn.answerText.data = '';
    if (said !== '') this.turn.lines.append(activityLine({kind: 'narration', label: said, tone: 'normal'}));
  }

  // A line under the running turn; with none, under the turn that ended
  // last (what a call answered after its turn's end says).
  note(text, noteTone = 'muted') {
    const turn = this.turn ?? this.ended;
    if (!turn) return null;
    const line = h('li', {class: `activity-line ${tone(noteTone)}`}, text);
    turn.lines.append(line);
    return line;
  }

  finished(event) {
    if (!this.turn) this.started('');
    const {node, answer, answerText} = this.turn;
    node.classList.remove('running');
    answer.classList.remove('streaming');
    // The final answer is the whole text; the pieces were only its preview.
    if (typeof event.answer === 'string' && event.answer !== '') answerText.data = shownAnswer(event.answer);
    if (answerText.data === '') answer.remove();
    // The pieces streamed as plain text; the whole answer reads as Markdown.
    else showMarkdown(answer, answerText.data);
    if (event.cancelled) sayStopped(node, this.turn.lines);
    if (typeof event.error === 'string' && event.error !== '') {
      node.append(h('p', {class: 'turn-error tone-error', role: 'alert'}, event.error));
    }
    if (event.out_of_credit && typeof event.out_of_credit.hint === 'string') {
      node.append(h('p', {class: 'turn-error tone-warning'}, event.out_of_credit.hint));
    }
    if (Array.isArray(event.footer) && event.footer.length) {
      node.append(h('p', {class: 'turn-footer'}, event.footer.join(' · ')));
    }
    node.dataset.finished = 'true';
    if (Number.isSafeInteger(event.index)) node.dataset.index = String(event.index);
    footerExtra(node, event.index);
    this.ended = this.turn;
    this.turn = null;
    this.follow();
  }
}

// A stopped turn says so once: under its answer, unless its activity lines
// already end in the stop.
function sayStopped(node, lines) {
  if (lines.querySelector('.activity-line[data-kind="stopped"]')) return;
  node.append(h('p', {class: 'turn-error tone-warning'}, 'Stopped.'));
}

// What the mock model answers once its script has played out, and what the
// person is told instead: a script, the demo or one's own, plays once per
// start of the program.
const SCRIPT_PLAYED = '(the mock script is finished)';
const SCRIPT_PLAYED_SHOWN = 'The mock script has played to its end; restart the program to play it again.';

// A turn's final answer as the conversation shows it.
export function shownAnswer(answer) {
  return answer.trim() === SCRIPT_PLAYED ? SCRIPT_PLAYED_SHOWN : answer;
}

// The shown text without the withdrawn reply: its last occurrence, which is
// normally at the very end.
export function withdrawText(shown, withdrawn) {
  if (withdrawn === '') return shown;
  const at = shown.lastIndexOf(withdrawn);
  return at < 0 ? shown : shown.slice(0, at) + shown.slice(at + withdrawn.length);
}

// A post: who made it and about what, then its text; a failure in the error tone.
export function postView(post) {
  const node = h(
    'section',
    {class: `post${post.ok === false ? ' tone-error' : ''}`, dataset: {work: String(post.work ?? ''), kind: String(post.kind ?? 'result')}},
    h('p', {class: 'post-title'}, [String(post.from ?? ''), String(post.title ?? '')].filter(Boolean).join(' · ')),
  );
  node.append(h('div', {class: 'message post-text'}, String(post.text ?? '')));
  return node;
}

// The stored turns of chat `session` (the one in front of the person when
// empty) that come before turn `before`, a page of them.
export function earlierTurns(call, session, before) {
  return call('transcript', {session, before, limit: 30});
}

// What other parts of the page add: `more(activity)` to an activity line,
// `footer(index)` under a finished turn's footer, each answering nodes or
// nothing; `earlier(before)` answers the stored turns of the chat in front
// of the person that come before turn `before`.
export const activityHooks = {more: null, footer: null, earlier: null};

function footerExtra(node, index) {
  if (!Number.isSafeInteger(index)) return;
  const extra = activityHooks.footer?.(index);
  if (extra) node.append(...[extra].flat());
}

export function activityLine(activity) {
  const line = h(
    'li',
    {class: `activity-line ${tone(activity.tone)}`, dataset: {kind: String(activity.kind ?? '')}},
    h('span', {class: 'activity-label'}, String(activity.label ?? '')),
  );
  if (typeof activity.detail === 'string') line.append(h('span', {class: 'activity-detail'}, activity.detail));
  if (Array.isArray(activity.items) && activity.items.length) {
    line.append(h('ul', {class: 'activity-items'}, activity.items.map((item) => h('li', {}, String(item)))));
  }
  const more = activityHooks.more?.(activity);
  if (more) line.append(...[more].flat());
  return line;
}
