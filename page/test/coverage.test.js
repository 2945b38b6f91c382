// Every host method and resource operation a person uses has its caller in
// the page.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {
  answeringMethods,
  answeringOperations,
  calledNames,
  handBuiltEvents,
  handledKinds,
  publishedKinds,
  uncalled,
  unlistedHandBuilt,
  unmatchedEvents,
} from './coverage.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

test('each answering method and operation has a caller in page/js or a reason it has none', () => {
  assert.deepEqual(uncalled(root), {methods: [], operations: []});
});

test('the tables are read: arms answer, bare names and chat stand-ins of bare names do not', () => {
  const dispatcher = `workspace("hello", arm_hello),\n workspace("places"),\n chat("chat_read", chat_read),\n` +
    ` chat_as("chat_accounts", "accounts"),\n workspace("accounts"),\n chat_as("chat_hi", "hello"),\n` +
    ` workspace("model_accounts", arm_model_account<"model_accounts">),`;
  assert.deepEqual(answeringMethods(dispatcher), ['hello', 'chat_read', 'chat_hi', 'model_accounts']);
  const executor = 'CallResult dispatch_arm(Host& host) {\n case K::files:\n case K::graph:\n return x;\n default: break; }\n' +
    ' return std::unexpected(operation_not_built(cx.kind));\n case K::later:';
  assert.deepEqual(answeringOperations(executor), ['files', 'graph']);
});

// A copy of the host's tables and of page/js, each module's source passed
// through `edit`, in a folder of its own that `check(tree, js)` is given and
// that is gone afterwards.
function withPageTree(edit, check) {
  const tree = fs.mkdtempSync(path.join(os.tmpdir(), 'qiv-coverage-'));
  try {
    for (const file of ['qiv/ui/dispatch/dispatcher.cpp', 'qiv/ui/resources/executor.cpp']) {
      fs.mkdirSync(path.dirname(path.join(tree, file)), {recursive: true});
      fs.copyFileSync(path.join(root, file), path.join(tree, file));
    }
    const js = path.join(tree, 'page', 'js');
    fs.mkdirSync(js, {recursive: true});
    for (const file of fs.readdirSync(path.join(root, 'page', 'js'))) {
      fs.writeFileSync(path.join(js, file), edit(fs.readFileSync(path.join(root, 'page', 'js', file), 'utf8')));
    }
    check(tree, js);
  } finally {
    fs.rmSync(tree, {recursive: true, force: true});
  }
}

test('a tree where an answering operation and method lose their caller fails the check', () => {
  // The Grants view without its remove, the Files view without restore.
  withPageTree((source) => source.replaceAll("'grant_remove'", "'nothing'").replaceAll("'file_restore'", "'nothing'"), (tree, js) => {
    assert.deepEqual(uncalled(tree), {methods: [], operations: ['file_restore', 'grant_remove']});
    fs.writeFileSync(path.join(js, 'chats.js'), '');
    fs.writeFileSync(path.join(js, 'chat_list.js'), '');
    fs.writeFileSync(path.join(js, 'workspace.js'), '');
    assert.ok(uncalled(tree).methods.includes('sessions'), 'a method without its caller is found too');
  });
});

test("only call shapes call: a helper's quoted argument or an operation's kind, not a class, a label or a compared text", () => {
  // [source, name, called as a method too]
  const calls = [
    ["this.call('sessions', {})", 'sessions', true],
    ["await call('resource', {ref, operation: {kind: 'graph', input: null}})", 'graph', false],
    ["this.project('board_add', {title})", 'board_add', true],
    ["run('file', path, 'file_read', null)", 'file_read', true],
    ["this.act('Stopping…', 'work_cancel', {work})", 'work_cancel', true],
    ["return [{kind: 'browser_text', input: {text}}];", 'browser_text', false],
    ["form('rename-chat', 'Chat title', 'rename_session', (title) => ({title}))", 'rename_session', true],
    ["this.call(\n  'agents',\n  {},\n)", 'agents', true],
  ];
  for (const [source, name, method] of calls) {
    const called = calledNames(source);
    assert.ok(called.operations.has(name), `${source} calls ${name}`);
    assert.equal(called.methods.has(name), method, `${source} calls ${name} as a method: ${method}`);
  }
  const none = [
    ["h('div', {class: 'working'})", 'working'],
    ["item.classList.toggle('working', true)", 'working'],
    ["if (event.kind === 'summary') show();", 'summary'],
    ["switch (event.kind) { case 'attention': break; }", 'attention'],
    ["const ref = {...here, kind: 'artifact', id: ''};", 'artifact'],
    ["parts.push('working');", 'working'],
    ["node.addEventListener('focus', load);", 'focus'],
    ["this.call('resource', {note: 'grants'})", 'grants'],
    ["this.call(`send ${'x'}`)", 'send'],
  ];
  for (const [source, name] of none) {
    const called = calledNames(source);
    assert.ok(!called.methods.has(name) && !called.operations.has(name), `${source} calls no ${name}`);
  }
});

test('a tree where a name lost its caller but is still a class and a compared text fails the check', () => {
  withPageTree((source) => source.replaceAll("'grant_remove'", "'nothing'").replaceAll("'sessions'", "'nothing'"), (tree, js) => {
    fs.writeFileSync(
      path.join(js, 'decoy.js'),
      "export const row = (h, kind) => h('li', {class: 'grant_remove', dataset: {kind: 'sessions'}}, kind === 'sessions' ? 'Sessions' : 'grant_remove');\n",
    );
    const found = uncalled(tree);
    assert.ok(found.operations.includes('grant_remove'), 'an operation named only as a class is uncalled');
    assert.ok(found.methods.includes('sessions'), 'a method named only as a data value and a compared text is uncalled');
  });
});

test('each page event the host publishes has a handler in page/js, and each handled kind a publisher, or a reason', () => {
  assert.deepEqual(unmatchedEvents(root), {unhandled: [], unpublished: []});
});

test('each page event published beside the forms is listed with why', () => {
  assert.deepEqual(unlistedHandBuilt(root), []);
});

test('the kinds are read: forms give theirs, the page only the cases of its event switches and its kind tests', () => {
  const forms = 'struct A {\n  std::string kind = "turn_started";\n};\nstruct B {\n  std::string kind = "orch_text";\n  std::string text = "x";\n};';
  assert.deepEqual(publishedKinds(forms), ['turn_started', 'orch_text']);
  assert.deepEqual(publishedKinds('Json out;\n  out["kind"] = "computer_hazard";\n  out["hazard"] = "x";'), ['computer_hazard']);
  assert.deepEqual(publishedKinds('host.publish_event(Json{{"kind", "sessions"}, {"session", s}});\n' +
    'constexpr std::array<std::string_view, 2> kClosed = {"kind", "id"};'), ['sessions']);
  const page =
    "switch (key) { case 'k': break; }\n" +
    "switch (event.kind) {\n  case 'summary': {\n    if (x) { y(); }\n    break;\n  }\n  case 'working':\n    break;\n}\n" +
    "switch (item.kind) { case 'question': break; }\n" +
    "if (event.kind === 'resync') start();\n";
  assert.deepEqual([...handledKinds(page)].sort(), ['resync', 'summary', 'working']);
});

test('a tree where a form changes its kind and the page drops a handler fails the check both ways', () => {
  const tree = fs.mkdtempSync(path.join(os.tmpdir(), 'qiv-coverage-'));
  try {
    const forms = path.join(tree, 'qiv', 'ui', 'host', 'page_events.hpp');
    fs.mkdirSync(path.dirname(forms), {recursive: true});
    const source = fs.readFileSync(path.join(root, 'qiv', 'ui', 'host', 'page_events.hpp'), 'utf8');
    fs.writeFileSync(forms, source.replace('std::string kind = "working";', 'std::string kind = "workers";'));
    const watchers = path.join('qiv', 'ui', 'computer_use', 'computer_watchers.cpp');
    fs.mkdirSync(path.dirname(path.join(tree, watchers)), {recursive: true});
    fs.copyFileSync(path.join(root, watchers), path.join(tree, watchers));
    const js = path.join(tree, 'page', 'js');
    fs.mkdirSync(js, {recursive: true});
    for (const file of fs.readdirSync(path.join(root, 'page', 'js'))) {
      const page = fs.readFileSync(path.join(root, 'page', 'js', file), 'utf8');
      fs.writeFileSync(path.join(js, file), page.replaceAll("case 'sessions':", "case 'nothing':"));
    }
    assert.deepEqual(unmatchedEvents(tree), {unhandled: ['workers', 'sessions'], unpublished: ['nothing', 'working']});
  } finally {
    fs.rmSync(tree, {recursive: true, force: true});
  }
});

test('a source that publishes an event built by hand is found, and its kind counts as published', () => {
  const tree = fs.mkdtempSync(path.join(os.tmpdir(), 'qiv-coverage-'));
  const write = (file, text) => {
    fs.mkdirSync(path.dirname(path.join(tree, file)), {recursive: true});
    fs.writeFileSync(path.join(tree, file), text);
  };
  try {
    const forms = 'qiv/ui/host/page_events.hpp';
    write(forms, fs.readFileSync(path.join(root, forms), 'utf8'));
    write('qiv/ui/devices/mutations/made.cpp', 'void made(Host& host) {\n  host.publish_event(Json{{"kind", "sessions"}, {"session", s}});\n}\n');
    write('app/jobs/shown.cpp', 'void shown(Hub& hub) {\n  Json out;\n  out["kind"] = "job_shown";\n  hub.publish(out);\n}\n');
    // Kinds in a source that publishes nothing, and in a test, are no events of the host.
    write('qiv/ui/places/ref.cpp', 'Json ref() { return Json{{"kind", "project"}, {"id", ""}}; }\n');
    write('qiv/ui/devices/mutations/made_test.cpp', 'host.publish_event(Json{{"kind", "summary"}});\n');
    // The mirrored approval, which the list gives a reason for.
    write('qiv/ui/places/held/held_relay.cpp', 'Json shown = m;\n  shown["kind"] = "approval";\n  host.publish_event(shown);\n');
    fs.mkdirSync(path.join(tree, 'page', 'js'), {recursive: true});
    for (const file of fs.readdirSync(path.join(root, 'page', 'js'))) {
      fs.copyFileSync(path.join(root, 'page', 'js', file), path.join(tree, 'page', 'js', file));
    }
    assert.deepEqual(handBuiltEvents(tree), [
      {file: 'app/jobs/shown.cpp', kind: 'job_shown'},
      {file: 'qiv/ui/devices/mutations/made.cpp', kind: 'sessions'},
      {file: 'qiv/ui/places/held/held_relay.cpp', kind: 'approval'},
    ]);
    assert.deepEqual(unlistedHandBuilt(tree), ['app/jobs/shown.cpp: job_shown', 'qiv/ui/devices/mutations/made.cpp: sessions']);
    assert.ok(unmatchedEvents(tree).unhandled.includes('job_shown'), 'a kind built by hand that no handler takes is found');
  } finally {
    fs.rmSync(tree, {recursive: true, force: true});
  }
});
