// The page's one way to the host: `call(method, params)` answers the method's
// result or rejects with a CallError holding the host's sentence as it is;
// `onEvent(handlers)` follows the host's events.
//
// Two carriers speak the same protocol. In a browser: POST /rpc with
// {method, params}, answered {"ok": true, "result"} or {"ok": false, "error"},
// and server-sent events on /events. The credential is the `token` of the
// page's address when it has one (sent as `x-qiv-token`, and in the query of
// the event stream, where no header can go); otherwise the session cookie,
// which the browser sends by itself once /session has signed it in. In the
// desktop window: the bridge functions `qiv_call({method, params})` and
// `qiv_subscribe({channel})` that the window gives the page, `channel` being
// called with every event.
//
// Parameters are always an object and never hold a key beginning with "_":
// those keys are the carrier's stamps of who is calling.

export class CallError extends Error {
  constructor(message) {
    super(message);
    this.name = 'CallError';
  }
}

// Raised when the browser is not signed in (the server answered 401).
export class SignInNeeded extends Error {
  constructor() {
    super('Sign in to this runtime first.');
    this.name = 'SignInNeeded';
  }
}

// Raised when a request finds nothing answering at the runtime's address
// (the program stopped, the network gone): the browser's own words for that
// ("Failed to fetch") name no program, so the page says it as it says an
// event stream that ended.
export const CONNECTION_ENDED = 'The connection to the runtime ended. Reload the page.';
export class RuntimeUnreachable extends Error {
  constructor(cause) {
    super(CONNECTION_ENDED, {cause});
    this.name = 'RuntimeUnreachable';
  }
}

// fetch, but a request that reached nothing rejects with RuntimeUnreachable.
async function reach(fetch, url, init) {
  try {
    return await fetch(url, init);
  } catch (error) {
    // A request the page itself called off is not a lost runtime.
    if (error?.name === 'AbortError') throw error;
    throw new RuntimeUnreachable(error);
  }
}

export function checkParams(params) {
  if (params === undefined) return {};
  if (params === null || typeof params !== 'object' || Array.isArray(params)) {
    throw new TypeError('call parameters are an object');
  }
  for (const key of Object.keys(params)) {
    if (key.startsWith('_')) throw new TypeError(`the parameter ${key} is reserved for the carrier`);
  }
  return params;
}

// The `token` query value of the page's address exactly as written (the
// server compares it undecoded), or '' when the address has none.
export function tokenFromAddress(address) {
  const query = new URL(address).search.slice(1);
  for (const pair of query.split('&')) {
    const eq = pair.indexOf('=');
    const name = eq < 0 ? pair : pair.slice(0, eq);
    if (name === 'token') return eq < 0 ? '' : pair.slice(eq + 1);
  }
  return '';
}

// The one-time sign-in link an address carries in its fragment
// (#link=qivl_...), or '' when it has none or is no address. The fragment
// never reaches the server's log or another site's Referer.
export function linkFromAddress(address) {
  let hash;
  try {
    hash = new URL(address).hash;
  } catch {
    return '';
  }
  return hash.startsWith('#link=') ? hash.slice('#link='.length) : '';
}

function jsonHeaders(token) {
  const headers = {'content-type': 'application/json'};
  if (token) headers['x-qiv-token'] = token;
  return headers;
}

// The request that carries one call over HTTP.
export function rpcRequest(method, params, token) {
  if (typeof method !== 'string' || method === '') throw new TypeError('a call names its method');
  const headers = jsonHeaders(token);
  return {
    url: '/rpc',
    init: {
      method: 'POST',
      headers,
      credentials: 'same-origin',
      body: JSON.stringify({method, params: checkParams(params)}),
    },
  };
}

// The request that carries one part of an upload as its bytes rather than
// as Base64 in a call: `ref` names the resource whose runtime and chat the
// upload belongs to (as its upload operations do), `body` the part's bytes
// (a Blob is sent as it is read), `length` their number.
export function uploadPartRequest(ref, {upload, path, offset, length, body}, token) {
  const location = ref?.location ?? {};
  // encodeURIComponent, not the form encoding: the host reads "+" as itself.
  const pairs = {runtime: location.runtime, session: location.session ?? '', upload, path, offset, length};
  const address = Object.entries(pairs)
    .map(([key, value]) => `${key}=${encodeURIComponent(String(value ?? ''))}`)
    .join('&');
  const headers = {'content-type': 'application/octet-stream'};
  if (token) headers['x-qiv-token'] = token;
  return {url: `/upload?${address}`, init: {method: 'PUT', headers, credentials: 'same-origin', body}};
}

// The answer of /rpc: the result, or the host's error as a CallError.
export function rpcAnswer(envelope) {
  if (envelope !== null && typeof envelope === 'object') {
    if (envelope.ok === true) return envelope.result;
    if (envelope.ok === false) throw new CallError(String(envelope.error));
  }
  throw new CallError('the runtime sent an answer the page cannot read');
}

export function eventsAddress(token) {
  return token ? `/events?token=${token}` : '/events';
}

// Where pairing codes are made when this page cannot make one.
export const NO_CODES_HERE =
  'This runtime makes pairing codes only when it is served with saved tokens (qiv-desktop --serve ADDR --tokens).';
export const NO_CODES_IN_WINDOW =
  'The window makes no pairing codes: make one with qiv-desktop token pair, or token pair-mobile for a phone.';

export function httpCarrier({fetch, EventSource, address}) {
  const token = tokenFromAddress(address);
  return {
    token,
    // A one-time pairing code: scope "owner" for a browser or another
    // computer, "external_client" for the phone app; `holder` "browser" when
    // it is for a browser, whose session is then a page of the person's own,
    // "computer" when it is for another computer's link, which then carries
    // the answers its person gives there; {code, expires_ms}.
    async pair(scope, holder = '') {
      // A runtime served without saved tokens keeps no codes: asking it would
      // only be refused (and logged by the browser as a failed request).
      if ((await sessionState(fetch)).pairing === false) throw new CallError(NO_CODES_HERE);
      const response = await reach(fetch, '/pair', {
        method: 'POST',
        headers: jsonHeaders(token),
        credentials: 'same-origin',
        body: JSON.stringify(holder === 'browser' || holder === 'computer' ? {scope, [holder]: true} : {scope}),
      });
      if (response.status === 401) throw new CallError(NO_CODES_HERE);
      if (!response.ok) throw new CallError(`the runtime answered ${response.status}`);
      return response.json();
    },
    async call(method, params) {
      const {url, init} = rpcRequest(method, params, token);
      const response = await reach(fetch, url, init);
      if (response.status === 401) throw new SignInNeeded();
      if (!response.ok) throw new CallError((await response.text()) || `the runtime answered ${response.status}`);
      return rpcAnswer(await response.json());
    },
    // One upload part as its bytes; its answer is read as a call's is.
    async sendPart(ref, part) {
      const {url, init} = uploadPartRequest(ref, part, token);
      const response = await reach(fetch, url, init);
      if (response.status === 401) throw new SignInNeeded();
      const text = await response.text();
      let envelope;
      try {
        envelope = JSON.parse(text);
      } catch {
        throw new CallError(text || `the runtime answered ${response.status}`);
      }
      return rpcAnswer(envelope);
    },
    subscribe({opened, event, broken}) {
      const source = new EventSource(eventsAddress(token));
      source.onopen = () => opened();
      source.onmessage = (message) => {
        let value;
        try {
          value = JSON.parse(message.data);
        } catch {
          return;
        }
        event(value);
      };
      // The browser reconnects by itself; its next `open` starts over. A
      // stream it gave up on (a refusal) is reported as broken for good.
      source.onerror = () => broken(source.readyState === EventSource.CLOSED);
      return () => source.close();
    },
  };
}

export function bridgeCarrier(bridge) {
  const reason = (error) => new CallError(typeof error === 'string' ? error : String(error?.message ?? error));
  return {
    token: '',
    async pair() {
      throw new CallError(NO_CODES_IN_WINDOW);
    },
    async call(method, params) {
      if (typeof method !== 'string' || method === '') throw new TypeError('a call names its method');
      const checked = checkParams(params);
      try {
        return await bridge.qiv_call({method, params: checked});
      } catch (error) {
        throw reason(error);
      }
    },
    subscribe({opened, event, broken}) {
      let live = true;
      const channel = (value) => {
        if (!live) return;
        event(typeof value === 'string' ? JSON.parse(value) : value);
      };
      Promise.resolve(bridge.qiv_subscribe({channel})).then(
        () => live && opened(),
        () => live && broken(true),
      );
      return () => {
        live = false;
      };
    },
  };
}

// The carrier for where the page runs: the window's bridge when it is there.
export function createTransport(env = globalThis) {
  const desktop = typeof env.qiv_call === 'function' && typeof env.qiv_subscribe === 'function';
  const carrier = desktop
    ? bridgeCarrier(env)
    : httpCarrier({fetch: env.fetch.bind(env), EventSource: env.EventSource, address: env.location.href});
  return {
    desktop,
    token: carrier.token,
    call: (method, params = {}) => carrier.call(method, params),
    pair: (scope, holder) => carrier.pair(scope, holder),
    // None in the window, whose bridge carries calls only.
    sendPart: carrier.sendPart ? (ref, part) => carrier.sendPart(ref, part) : null,
    // handlers: {opened(), event(value), broken(final)}; returns a stop function.
    onEvent: (handlers) => carrier.subscribe({broken: () => {}, ...handlers}),
  };
}

// Browser sign-in (no token in the address): GET /session tells whether the
// cookie signs the page in; POST /session redeems a code for a cookie.
export async function sessionState(fetch) {
  const response = await reach(fetch, '/session', {credentials: 'same-origin'});
  if (!response.ok) throw new CallError(`the runtime answered ${response.status}`);
  return response.json();
}

export const SIGN_IN_REFUSED = 'That code or link did not work: it was used already, it ran out or it was mistyped. Ask for a new one.';
export const PHONE_CODE_HERE = 'That code is for the phone app. Make one for a browser in Settings › Devices › Add a device.';

// Redeems a code or a link (also a whole address holding one); the sentence
// of a refusal, or null once signed in.
export async function signIn(fetch, code, name) {
  const response = await reach(fetch, '/session', {
    method: 'POST',
    credentials: 'same-origin',
    headers: {'content-type': 'application/json'},
    body: JSON.stringify({code: linkFromAddress(code) || code, name}),
  });
  const answer = await response.json().catch(() => null);
  if (answer !== null && answer.ok === true) return null;
  return answer?.for_phone === true ? PHONE_CODE_HERE : SIGN_IN_REFUSED;
}
