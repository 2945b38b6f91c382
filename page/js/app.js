// The page's entry: finds its way to the host (signing the browser in when it
// has neither a token in its address nor a session), then follows the host's
// events from a start-up snapshot and hands both to the workspace.
import {byId, errorText, show} from './dom.js';
import {createFollower} from './events.js';
import {CONNECTION_ENDED, SignInNeeded, createTransport, linkFromAddress, sessionState, signIn} from './transport.js';
import {renameForms} from './names.js';
import {contextPanel} from './context.js';
import {traceButton} from './trace.js';
import {FocusTeller} from './focus.js';
import {activityHooks, earlierTurns} from './turn.js';
import {Views} from './views.js';
import {Workspace} from './workspace.js';

function timeZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    return undefined;
  }
}

function connection(text) {
  const line = byId('connection');
  line.textContent = text;
  show(line, text !== '');
}

async function signedIn(transport) {
  if (transport.desktop || transport.token) return true;
  const state = await sessionState(fetch);
  return state.signed_in === true;
}

function askForCode(state, refusal = '') {
  return new Promise((resolve) => {
    show(byId('workspace'), false);
    show(byId('signin'), true);
    const form = byId('signin-form');
    const message = byId('signin-message');
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      message.textContent = '';
      const code = byId('signin-code').value.trim();
      if (code === '') return;
      const refused = await signIn(fetch, code, byId('signin-name').value.trim());
      if (refused === null) {
        show(byId('signin'), false);
        show(byId('workspace'), true);
        resolve();
      } else {
        message.textContent = refused;
      }
    });
    message.textContent = state && state.pairing === false ? 'Open the address the program printed when it started.' : refusal;
  });
}

// An address opened with a sign-in link signs this browser in with it; the
// link leaves the address at once, so it is neither kept nor shared.
async function signInByAddress() {
  const link = linkFromAddress(globalThis.location.href);
  if (link === '') return '';
  history.replaceState(null, '', globalThis.location.pathname + globalThis.location.search);
  return (await signIn(fetch, link, '')) ?? '';
}

async function start() {
  const transport = createTransport(globalThis);
  try {
    const refusal = transport.desktop || transport.token ? '' : await signInByAddress();
    if (!(await signedIn(transport))) await askForCode(await sessionState(fetch), refusal);
  } catch (error) {
    connection(errorText(error));
    return;
  }
  // One teller of what the person looks at, for every viewer of the page.
  const focus = new FocusTeller(transport.call, () => workspace.panel.ref);
  const workspace = new Workspace(transport, focus);
  const views = new Views(
    {bar: byId('view-bar'), host: byId('views'), chat: byId('chat')},
    transport.call,
    () => workspace.panel.ref,
    () => workspace.panel.here,
    transport.pair,
    focus,
    transport.sendPart,
  );
  activityHooks.more = (activity) => (views.changes.opens(activity) ? views.changes.button(activity) : null);
  activityHooks.footer = (index) => traceButton(transport.call, index, () => workspace.panel.ref);
  activityHooks.earlier = (before) => earlierTurns(transport.call, String(workspace.summary?.session?.id ?? ''), before);
  byId('view-bar').after(
    renameForms(transport.call, () => workspace.summary, (summary) => workspace.applySummary(summary), () => workspace.panel.ref),
    contextPanel(transport.call),
  );
  const follower = createFollower({
    hello: () => transport.call('hello', {tz: timeZone()}),
    onSnapshot: (snapshot) => {
      connection('');
      workspace.snapshot(snapshot);
      views.views.get('settings').start();
      views.placeChanged();
    },
    onEvent: (event) => {
      views.event(event, event.session === undefined || event.session === workspace.summary?.session?.id);
      workspace.event(event);
    },
    onError: (error) => {
      connection(error instanceof SignInNeeded ? 'This page is not signed in: open the address the program printed.' : errorText(error));
    },
  });
  transport.onEvent({
    opened: follower.opened,
    event: follower.receive,
    broken: (final) => connection(final ? CONNECTION_ENDED : 'Reconnecting…'),
  });
}

start();
