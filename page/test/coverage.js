// Which host methods and resource operations that answer have no caller in
// the page. A method answers when the dispatcher's table gives it an arm (or
// it is a chat call standing for a workspace method that does); an
// operation answers when the resource executor dispatches it to an arm. A
// caller is a call of the name in a module of page/js: a quoted argument of
// one of the page's call helpers (`this.call('sessions', ...)`,
// `this.project('board', ...)`), or the kind of an operation object
// (`operation: {kind: 'graph', ...}`, `{kind: 'browser_key', input}`). The
// same name as a class, a label or a compared text calls nothing. The few
// that only paired devices, other runtimes or the window shell call, and
// the few the page offers no control for yet, are listed with why.
//
// The same for page events, both ways: a kind the host publishes (the kind of
// each event form in qiv/ui/host/page_events.hpp, and of each event a
// publishing source builds by hand) that no handler of the page takes, and a
// kind a handler takes (a `case` of a `switch (event.kind)` or an
// `event.kind === '...'` test) that the host never publishes. An event
// built by hand beside the forms fails the check unless it is listed with
// why.
import fs from 'node:fs';
import path from 'node:path';

export const NOT_THE_PAGES = {
  methods: {
    // The chat calls are how paired devices and other runtimes reach a chat
    // by its session; the page reaches the same through the workspace methods.
    'chat_*': 'the chat calls of paired devices and other runtimes',
    project_resource: 'a project resource asked for by another runtime',
    project_resource_open: 'a project resource opened by another runtime',
    // A caller this program does not have: no view shows a web page in a frame.
    frame_check: 'asked before a web address is shown in a frame, which no view of the page does',
    working: "the paired devices' home view (qiv/ui/devices/client/client_views.cpp); the page has it from hello and the working events",
    attention: "another runtime's link watch, for this runtime's waiting items (qiv/interact/interaction/link_watch.cpp); the page asks attention_all",
    // The page uploads into a project's folder with upload_parts and upload_add.
    upload_project_parts: 'another runtime copying a project to this computer sends its files',
    upload_project_finish: 'another runtime copying a project to this computer makes it a project',
    upload_project_cancel: 'another runtime copying a project to this computer gives the copy up',
  },
  operations: {
    spawn_agent: 'creating an agent without a request key, which a page that may send again must not use (it calls create_agent)',
    subscribe: 'the resource subscriptions of paired devices and other runtimes',
    unsubscribe: 'the resource subscriptions of paired devices and other runtimes',
    terminal_open: 'the page opens its Terminal with project_terminal_open, which runs this under a route of its own',
    // File views, prepared copies of a file read in chunks, cannot be opened
    // on this system: the open is refused (the page asks for one only to say
    // why a model has no view), so no view is there to read.
    file_snapshot_status: 'a file view, and none ever opens on this system',
    file_snapshot_chunk: 'a file view, and none ever opens on this system',
    file_snapshot_cancel: 'a file view, and none ever opens on this system',
    file_snapshot_close: 'a file view, and none ever opens on this system',
  },
  events: {
    resource_connection: 'the connection of a resource held through a link to another computer, which the page opens none of yet',
  },
};

// Kinds the page handles that the host's event hub does not publish.
export const NOT_THE_HOSTS = {
  resync: "the event stream (the server's /events or the window's bridge) sends it when its reader fell behind; the hub never does",
};

// An arm may be a template given the method's name (`arm_model_account<"model_accounts">`).
const ARM = /\b(workspace|chat|chat_as)\("([a-z_]+)"(?:,\s*("?[a-z_]+"?)(?:<"[a-z_]+">)?)?\)/g;

// The methods of the dispatcher's table that answer.
export function answeringMethods(dispatcherSource) {
  const table = [...dispatcherSource.matchAll(ARM)].map(([, shape, name, arm]) => ({shape, name, arm}));
  const armed = new Set(table.filter((m) => m.arm && m.shape !== 'chat_as').map((m) => m.name));
  return table
    .filter((m) => (m.shape === 'chat_as' ? armed.has(m.arm.replaceAll('"', '')) : Boolean(m.arm)))
    .map((m) => m.name);
}

// The operations the executor hands to an arm.
export function answeringOperations(executorSource) {
  const start = executorSource.indexOf('dispatch_arm(');
  const end = executorSource.indexOf('operation_not_built', start);
  if (start < 0 || end < 0) throw new Error('the executor has no dispatch_arm to read');
  return [...executorSource.slice(start, end).matchAll(/case K::([a-z_]+):/g)].map(([, name]) => name);
}

// The page's call helpers: each sends the method or operation named by one
// of its arguments, on its own or through call/resource. A quoted argument
// of any of them counts, wherever it stands among the arguments
// (`run('file', path, 'file_read', null)`, `this.act('Stopping…', 'work_cancel', {work})`).
export const CALL_HELPERS = [
  'call', // the transport's, and each view's this.call
  'project', // a resource operation on the project in front of the person
  'act', 'run', 'ask', 'edit', 'change', 'command', 'operation', 'process', 'accountAction',
  'read', // the Calls view's stored parts, by operation
  'form', // the rename forms, by method
  'button', // the Browser view's toolbar, by operation
];

const HELPER_CALL = new RegExp(`(?<![\\w$])(?:${CALL_HELPERS.join('|')})\\(`, 'g');
// An operation object: its kind beside its input, or the value of `operation`.
const OPERATION_KIND = /\boperation:\s*\{\s*kind:\s*'([a-z_]+)'|\bkind:\s*'([a-z_]+)',\s*input\b/g;

// The quoted arguments at the top level of the argument list that opens at
// `start` (just after its parenthesis).
function quotedArguments(source, start) {
  const found = [];
  let depth = 0;
  let argumentStart = start;
  const argument = (end) => {
    const text = source.slice(argumentStart, end).trim();
    const quoted = /^(['"`])([a-z_]+)\1$/.exec(text);
    if (quoted) found.push(quoted[2]);
  };
  for (let at = start; at < source.length; at += 1) {
    const c = source[at];
    if (c === "'" || c === '"' || c === '`') {
      // Past the string; a template's substitutions are skipped with it.
      for (at += 1; at < source.length && source[at] !== c; at += 1) if (source[at] === '\\') at += 1;
    } else if (c === '(' || c === '[' || c === '{') {
      depth += 1;
    } else if (c === ')' || c === ']' || c === '}') {
      if (depth === 0) {
        argument(at);
        break;
      }
      depth -= 1;
    } else if (c === ',' && depth === 0) {
      argument(at);
      argumentStart = at + 1;
    }
  }
  return found;
}

// The names one module's source calls: {methods, operations}. A helper's
// quoted argument may be either (`call('sessions')`, `project('board')`);
// an operation's kind is an operation only, so a method that shares its
// name with an operation is not called by a use of the operation.
export function calledNames(source) {
  const methods = new Set();
  for (const found of source.matchAll(HELPER_CALL)) {
    for (const name of quotedArguments(source, found.index + found[0].length)) methods.add(name);
  }
  const operations = new Set(methods);
  for (const [, valued, beside] of source.matchAll(OPERATION_KIND)) operations.add(valued ?? beside);
  return {methods, operations};
}

export function pageNames(jsFolder) {
  const names = {methods: new Set(), operations: new Set()};
  for (const file of fs.readdirSync(jsFolder).filter((name) => name.endsWith('.js'))) {
    const called = calledNames(fs.readFileSync(path.join(jsFolder, file), 'utf8'));
    for (const kind of ['methods', 'operations']) for (const name of called[kind]) names[kind].add(name);
  }
  return names;
}

const listed = (table, name) => Object.hasOwn(table, name) || Object.keys(table).some((key) => key.endsWith('*') && name.startsWith(key.slice(0, -1)));

// {methods, operations}: the answering ones with no caller and no reason.
export function uncalled(root) {
  const read = (...parts) => fs.readFileSync(path.join(root, ...parts), 'utf8');
  const names = pageNames(path.join(root, 'page', 'js'));
  const methods = answeringMethods(read('qiv', 'ui', 'dispatch', 'dispatcher.cpp'));
  const operations = answeringOperations(read('qiv', 'ui', 'resources', 'executor.cpp'));
  return {
    methods: methods.filter((name) => !names.methods.has(name) && !listed(NOT_THE_PAGES.methods, name)),
    operations: operations.filter((name) => !names.operations.has(name) && !listed(NOT_THE_PAGES.operations, name)),
  };
}

// The kinds of the host's page event forms, and of the events a source
// builds by hand (`out["kind"] = "computer";`, `Json{{"kind", "summary"}, ...}`),
// in their order.
export function publishedKinds(formsSource) {
  return [...formsSource.matchAll(/(?:std::string kind|\["kind"\]) = "([a-z_]+)";|\{\{"kind", "([a-z_]+)"/g)].map(
    ([, assigned, listed]) => assigned ?? listed,
  );
}

// The host's page event forms.
const FORMS = 'qiv/ui/host/page_events.hpp';

// The events a source publishes beside the forms, by source and kind, with
// why each is not written through a form.
export const BUILT_BY_HAND = {
  'qiv/ui/places/held/held_relay.cpp': {
    approval:
      "a held chat's approval mirrored from the runtime that holds it: the keys that runtime sent, with this host's id, " +
      'remote_id, session and place, and the kind added as the last key',
  },
};

// Every source of the host and the program that publishes page events
// (calls publish_event or a hub's publish), the forms, tests and their
// support aside: {file, source}.
function publishingSources(root) {
  const found = [];
  for (const top of ['qiv/ui', 'app']) {
    const folder = path.join(root, top);
    if (!fs.existsSync(folder)) continue;
    for (const entry of fs.readdirSync(folder, {recursive: true})) {
      const file = path.posix.join(top, entry.split(path.sep).join('/'));
      if (file === FORMS || !/\.(cpp|hpp)$/.test(file) || /_test\.cpp$|test_support/.test(file)) continue;
      const source = fs.readFileSync(path.join(root, file), 'utf8');
      if (/\bpublish(?:_event)?\(/.test(source)) found.push({file, source});
    }
  }
  return found.sort((a, b) => a.file.localeCompare(b.file));
}

// The kinds published beside the forms: {file, kind} for each.
export function handBuiltEvents(root) {
  return publishingSources(root).flatMap(({file, source}) => publishedKinds(source).map((kind) => ({file, kind})));
}

// The events built by hand that BUILT_BY_HAND gives no reason for, as "file: kind".
export function unlistedHandBuilt(root) {
  return handBuiltEvents(root)
    .filter(({file, kind}) => !Object.hasOwn(BUILT_BY_HAND[file] ?? {}, kind))
    .map(({file, kind}) => `${file}: ${kind}`);
}

// The kinds the page's event handlers take, in one module's source.
export function handledKinds(source) {
  const kinds = new Set();
  for (const [, kind] of source.matchAll(/\bevent\.kind === '([a-z_]+)'/g)) kinds.add(kind);
  for (const found of source.matchAll(/switch \(event\.kind\) \{/g)) {
    // The switch's own body: up to the brace that closes it.
    let depth = 0;
    let end = found.index + found[0].length - 1;
    for (; end < source.length; end += 1) {
      if (source[end] === '{') depth += 1;
      if (source[end] === '}' && --depth === 0) break;
    }
    for (const [, kind] of source.slice(found.index, end).matchAll(/case '([a-z_]+)':/g)) kinds.add(kind);
  }
  return kinds;
}

// {unhandled, unpublished}: the published kinds (of the forms and of the
// events built by hand) no handler takes, and the handled kinds nothing
// publishes, each without a reason.
export function unmatchedEvents(root) {
  const published = new Set([
    ...publishedKinds(fs.readFileSync(path.join(root, FORMS), 'utf8')),
    ...handBuiltEvents(root).map(({kind}) => kind),
  ]);
  const jsFolder = path.join(root, 'page', 'js');
  const handled = new Set();
  for (const file of fs.readdirSync(jsFolder).filter((name) => name.endsWith('.js'))) {
    for (const kind of handledKinds(fs.readFileSync(path.join(jsFolder, file), 'utf8'))) handled.add(kind);
  }
  return {
    unhandled: [...published].filter((kind) => !handled.has(kind) && !Object.hasOwn(NOT_THE_PAGES.events, kind)),
    unpublished: [...handled].filter((kind) => !published.has(kind) && !Object.hasOwn(NOT_THE_HOSTS, kind)).sort(),
  };
}
