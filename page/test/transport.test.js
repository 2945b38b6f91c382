import {test} from 'node:test';
import assert from 'node:assert/strict';

import {
  CONNECTION_ENDED,
  CallError,
  RuntimeUnreachable,
  NO_CODES_HERE,
  NO_CODES_IN_WINDOW,
  SignInNeeded,
  checkParams,
  createTransport,
  eventsAddress,
  linkFromAddress,
  rpcAnswer,
  rpcRequest,
  sessionState,
  signIn,
  tokenFromAddress,
  uploadPartRequest,
} from '../js/transport.js';

test('parameters are always an object without carrier keys', () => {
  assert.deepEqual(checkParams(undefined), {});
  assert.deepEqual(checkParams({text: 'hi', ask: true}), {text: 'hi', ask: true});
  for (const bad of [null, [], 'text', 3, true]) {
    assert.throws(() => checkParams(bad), TypeError, JSON.stringify(bad));
  }
  for (const key of ['_by', '_origin', '_dictation_owner', '_']) {
    assert.throws(() => checkParams({[key]: 'x'}), /reserved for the carrier/, key);
  }
  // Only the call's own keys are the carrier's; a nested value is the method's.
  assert.deepEqual(checkParams({operation: {input: {_note: 1}}}), {operation: {input: {_note: 1}}});
});

test('the token comes from the address as written, or not at all', () => {
  const cases = [
    ['http://127.0.0.1:8080/?token=0123abcd', '0123abcd'],
    ['http://127.0.0.1:8080/?a=1&token=t%2Bx&b=2', 't%2Bx'],
    ['http://127.0.0.1:8080/?token=', ''],
    ['http://127.0.0.1:8080/?tokens=x', ''],
    ['http://127.0.0.1:8080/', ''],
    ['http://127.0.0.1:8080/#token=x', ''],
  ];
  for (const [address, token] of cases) assert.equal(tokenFromAddress(address), token, address);
});

test('a sign-in link comes from the fragment of an address, and from nothing else', () => {
  const link = `qivl_${'0a'.repeat(32)}`;
  const cases = [
    [`http://127.0.0.1:8080/#link=${link}`, link],
    [`https://q.example/?x=1#link=${link}`, link],
    [`http://127.0.0.1:8080/?link=${link}`, ''],
    ['http://127.0.0.1:8080/#files', ''],
    ['http://127.0.0.1:8080/', ''],
    [link, ''],
    ['ABCD-EFGH', ''],
    ['', ''],
  ];
  for (const [address, found] of cases) assert.equal(linkFromAddress(address), found, address);
});

test('a call with a token carries it in x-qiv-token; without one the cookie is left to the browser', () => {
  const withToken = rpcRequest('send', {text: 'hi'}, 'abc');
  assert.equal(withToken.url, '/rpc');
  assert.equal(withToken.init.method, 'POST');
  assert.equal(withToken.init.headers['x-qiv-token'], 'abc');
  assert.equal(withToken.init.credentials, 'same-origin');
  assert.deepEqual(JSON.parse(withToken.init.body), {method: 'send', params: {text: 'hi'}});

  const cookie = rpcRequest('hello', undefined, '');
  assert.equal('x-qiv-token' in cookie.init.headers, false);
  assert.equal(cookie.init.credentials, 'same-origin');
  assert.deepEqual(JSON.parse(cookie.init.body), {method: 'hello', params: {}});

  assert.throws(() => rpcRequest('approve', {_by: 'me'}, ''), TypeError);
  assert.throws(() => rpcRequest('', {}, ''), TypeError);
  assert.equal(eventsAddress('abc'), '/events?token=abc');
  assert.equal(eventsAddress(''), '/events');
});

test('the /rpc envelope gives the result or the host sentence unchanged', () => {
  assert.deepEqual(rpcAnswer({ok: true, result: {started: true}}), {started: true});
  assert.equal(rpcAnswer({ok: true, result: null}), null);
  assert.throws(() => rpcAnswer({ok: false, error: 'that approval is no longer pending'}), (error) => {
    return error instanceof CallError && error.message === 'that approval is no longer pending';
  });
  for (const bad of [null, {}, {ok: 'yes'}, []]) assert.throws(() => rpcAnswer(bad), CallError);
});

test('over HTTP a 401 asks for sign-in and other statuses keep their text', async () => {
  const answers = [
    {status: 401, body: 'token'},
    {status: 403, body: 'origin'},
    {status: 200, body: {ok: true, result: 7}},
  ];
  const seen = [];
  const env = {
    location: {href: 'http://localhost:9/?token=tk'},
    EventSource: class {},
    fetch: async (url, init) => {
      seen.push({url, init});
      const next = answers.shift();
      return {
        status: next.status,
        ok: next.status === 200,
        text: async () => String(next.body),
        json: async () => next.body,
      };
    },
  };
  const transport = createTransport(env);
  assert.equal(transport.desktop, false);
  await assert.rejects(transport.call('hello', {tz: 'UTC'}), SignInNeeded);
  await assert.rejects(transport.call('hello'), (e) => e instanceof CallError && e.message === 'origin');
  assert.equal(await transport.call('hello'), 7);
  assert.equal(seen[0].init.headers['x-qiv-token'], 'tk');

  // A pairing code comes from /pair with the same token, once /session says
  // this runtime makes codes; a refusal says where codes are made.
  const pairing = {status: 200, body: {signed_in: true, pairing: true}};
  answers.push(pairing, {status: 200, body: {code: 'ABCD-EFGH', expires_ms: 5}}, pairing, {status: 401, body: 'token'});
  assert.deepEqual(await transport.pair('external_client'), {code: 'ABCD-EFGH', expires_ms: 5});
  assert.equal(seen[3].url, '/session');
  assert.equal(seen[4].url, '/pair');
  assert.equal(seen[4].init.headers['x-qiv-token'], 'tk');
  assert.deepEqual(JSON.parse(seen[4].init.body), {scope: 'external_client'});
  await assert.rejects(transport.pair('owner', 'browser'), (e) => e instanceof CallError && e.message === NO_CODES_HERE);
  assert.deepEqual(JSON.parse(seen[6].init.body), {scope: 'owner', browser: true});
  // A code for another computer says so; a phone's holder adds nothing.
  answers.push(pairing, {status: 200, body: {code: 'JKLM-NPQR', expires_ms: 6}});
  answers.push(pairing, {status: 200, body: {code: 'STUV-WXYZ', expires_ms: 7}});
  assert.deepEqual(await transport.pair('owner', 'computer'), {code: 'JKLM-NPQR', expires_ms: 6});
  assert.deepEqual(JSON.parse(seen[8].init.body), {scope: 'owner', computer: true});
  assert.deepEqual(await transport.pair('external_client', 'phone'), {code: 'STUV-WXYZ', expires_ms: 7});
  assert.deepEqual(JSON.parse(seen[10].init.body), {scope: 'external_client'});
  // Served without saved tokens, /pair is not asked at all.
  answers.push({status: 200, body: {signed_in: true, pairing: false}});
  await assert.rejects(transport.pair('owner'), (e) => e instanceof CallError && e.message === NO_CODES_HERE);
  assert.deepEqual(seen.slice(11).map((one) => one.url), ['/session']);
});

test('in the desktop window calls and events go through the bridge', async () => {
  const calls = [];
  let channel = null;
  const env = {
    async qiv_call(args) {
      calls.push(args);
      if (args.method === 'approve') throw 'that approval is no longer pending';
      return {started: true};
    },
    async qiv_subscribe(args) {
      channel = args.channel;
    },
  };
  const transport = createTransport(env);
  assert.equal(transport.desktop, true);
  assert.deepEqual(await transport.call('send', {text: 'hi'}), {started: true});
  assert.deepEqual(calls, [{method: 'send', params: {text: 'hi'}}]);
  await assert.rejects(transport.call('approve', {id: 1, decision: 'deny'}), (e) => {
    return e instanceof CallError && e.message === 'that approval is no longer pending';
  });
  await assert.rejects(transport.call('send', {_dictation_owner: 'x'}), TypeError);
  assert.equal(calls.length, 2);
  // The window makes no pairing codes and says where they are made.
  await assert.rejects(transport.pair('owner'), (e) => e instanceof CallError && e.message === NO_CODES_IN_WINDOW);
  assert.equal(calls.length, 2);

  const received = [];
  let opened = 0;
  const stop = transport.onEvent({opened: () => (opened += 1), event: (e) => received.push(e)});
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(opened, 1);
  channel({kind: 'text', seq: 1});
  channel('{"kind":"text","seq":2}');
  stop();
  channel({kind: 'text', seq: 3});
  assert.deepEqual(received, [{kind: 'text', seq: 1}, {kind: 'text', seq: 2}]);
});

test('over HTTP events come from /events with the token in its query', () => {
  const sources = [];
  class FakeEventSource {
    static CLOSED = 2;
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      sources.push(this);
    }
    close() {
      this.closed = true;
    }
  }
  const env = {location: {href: 'http://127.0.0.1:5/?token=t1'}, fetch: async () => {}, EventSource: FakeEventSource};
  const log = [];
  const stop = createTransport(env).onEvent({
    opened: () => log.push('opened'),
    event: (e) => log.push(e.seq),
    broken: (final) => log.push(final ? 'ended' : 'reconnecting'),
  });
  const [source] = sources;
  assert.equal(source.url, '/events?token=t1');
  source.onopen();
  source.onmessage({data: '{"kind":"text","seq":4}'});
  source.onmessage({data: 'not json'});
  source.onerror();
  source.readyState = FakeEventSource.CLOSED;
  source.onerror();
  stop();
  assert.equal(source.closed, true);
  assert.deepEqual(log, ['opened', 4, 'reconnecting', 'ended']);

  createTransport({...env, location: {href: 'http://127.0.0.1:5/'}}).onEvent({opened() {}, event() {}});
  assert.equal(sources[1].url, '/events');
});

test('an upload part goes as its bytes under an address that names it whole', async () => {
  const ref = {location: {runtime: 'rt', project: 'p1', session: 's 1'}, kind: 'file', id: ''};
  const body = new Blob(['hello']);
  const cases = [
    {name: 'a plain path', path: 'a.txt', want: 'path=a.txt'},
    // "+" and "&" are the path's own, not a blank or the next value.
    {name: 'signs the form encoding reads otherwise', path: 'a+b&c=d.txt', want: 'path=a%2Bb%26c%3Dd.txt'},
    {name: 'a folder and a name beyond ASCII', path: 'docs/é ü.md', want: 'path=docs%2F%C3%A9%20%C3%BC.md'},
  ];
  for (const c of cases) {
    const {url, init} = uploadPartRequest(ref, {upload: 'u-1', path: c.path, offset: 4194304, length: 5, body}, 'tk');
    assert.equal(url, `/upload?runtime=rt&session=s%201&upload=u-1&${c.want}&offset=4194304&length=5`, c.name);
    assert.equal(init.method, 'PUT', c.name);
    assert.equal(init.body, body, c.name);
    assert.equal(init.headers['x-qiv-token'], 'tk', c.name);
  }
  assert.equal(uploadPartRequest(ref, {upload: 'u', path: 'a', offset: 0, length: 0, body}, '').init.headers['x-qiv-token'], undefined);

  // Over HTTP the answer reads as a call's; the window's bridge has no such sender.
  const answers = [
    {status: 200, text: '{"ok":true,"result":{"written":5}}', want: {written: 5}},
    {status: 400, text: '{"ok":false,"error":"`a` has 0 bytes here, not 7; send it again from the start"}',
      error: /^`a` has 0 bytes here, not 7; send it again from the start$/},
    {status: 413, text: '413 Payload Too Large', error: /^413 Payload Too Large$/},
  ];
  for (const a of answers) {
    const env = {location: {href: 'http://127.0.0.1:5/?token=t1'}, EventSource: class {},
      fetch: async () => ({status: a.status, ok: a.status === 200, text: async () => a.text})};
    const sent = createTransport(env).sendPart(ref, {upload: 'u', path: 'a', offset: 0, length: 5, body});
    if (a.error) await assert.rejects(sent, (e) => e instanceof CallError && a.error.test(e.message));
    else assert.deepEqual(await sent, a.want);
  }
  const refused = {location: {href: 'http://127.0.0.1:5/'}, EventSource: class {}, fetch: async () => ({status: 401, ok: false, text: async () => 'token'})};
  await assert.rejects(createTransport(refused).sendPart(ref, {upload: 'u', path: 'a', offset: 0, length: 5, body}), SignInNeeded);
  assert.equal(createTransport({qiv_call: async () => null, qiv_subscribe: async () => null}).sendPart, null);
});

test('a request that reaches nothing says the connection to the runtime ended, not the browser\'s words', async () => {
  // What a browser's fetch does when nothing answers at the address.
  const stopped = async () => {
    throw new TypeError('Failed to fetch');
  };
  const transport = createTransport({location: {href: 'http://127.0.0.1:5/?token=tk'}, EventSource: class {}, fetch: stopped});
  const ref = {location: {runtime: 'rt', project: 'p1', session: 's1'}, kind: 'file', id: ''};
  const requests = [
    ['a call', () => transport.call('command', {line: '/status'})],
    ['an upload part', () => transport.sendPart(ref, {upload: 'u', path: 'a', offset: 0, length: 1, body: new Blob(['a'])})],
    ['a pairing code', () => transport.pair('owner')],
    ['the sign-in state', () => sessionState(stopped)],
    ['a sign-in', () => signIn(stopped, 'ABCD-EFGH', 'desk')],
  ];
  for (const [name, request] of requests) {
    await assert.rejects(request(), (e) => e instanceof RuntimeUnreachable && !(e instanceof CallError) && e.message === CONNECTION_ENDED, name);
  }
  // A request the page called off itself stays what it was.
  const abort = new DOMException('The user aborted a request.', 'AbortError');
  const called = createTransport({location: {href: 'http://127.0.0.1:5/'}, EventSource: class {}, fetch: async () => { throw abort; }});
  await assert.rejects(called.call('hello'), (e) => e === abort);
});
