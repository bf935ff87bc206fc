// kivcgijson-client: a client for JSON APIs served by libkivcgijson programs.
//
// One ES module without dependencies, for browsers and for Node 18 and later (both have
// fetch and AbortController built in). connect() asks the service for its versions once and
// agrees the highest major version that both sides speak; the client it resolves to sends
// every request under that version and turns each answer into data or a typed error.
//
// What can go wrong, and the error class that says so:
//   ApiError            the service answered with an error object ({"code", "message"})
//   ServerFailureError  HTTP 500 with an empty body: the service could not answer at all
//   HttpError           any other HTTP status that is not 200, which comes from the web
//                       server (401 login needed, 403, 404, 413 body too large, 415, 502...)
//   ReplyError          a 200 reply that is not JSON (by type or text), or not the answer to
//                       what was sent
//   TimeoutError        no complete reply within timeoutMs
//   NetworkError        no HTTP exchange at all (refused, reset, unknown host, CORS)
//   VersionError        connect() found no major version that both sides support
//   LoginError          login() was refused: a wrong name or password (401), an account
//                       the deployment does not serve (403), too many attempts (429)
// All of them extend ClientError, which carries the method and the negotiated apiVersion.
//
// A deployment that logs in once (kivcgi-deploy --sessions) takes the password at its
// login endpoint alone: login() there gives the browser a session cookie, which every later
// request of the page carries by itself; logout() ends it. A script sends a token instead
// (options.headers: { Authorization: 'Bearer kvt_...' }).

/** The error codes of the service's catalogue. */
export const INVALID_PARAMETER_VALUE = 1000;
export const FAILED_TO_ALLOCATE_MEMORY = 2000;
export const ACCESS_FORBIDDEN = 2001;
export const HTTP_METHOD_NOT_SUPPORTED = 2002;
export const API_VERSION_NOT_SUPPORTED = 2003;
export const METHOD_NOT_SUPPORTED = 2004;
export const INVALID_JSON = 4000;
export const MISSING_PARAMETER = 4001;
export const WRONG_PARAMETER_TYPE = 4002;
export const INTERNAL_ERROR = 8000;
export const GENERIC_ERROR = 8002;

/** The same codes by name, e.g. ErrorCode.ACCESS_FORBIDDEN === 2001. */
export const ErrorCode = Object.freeze({
  INVALID_PARAMETER_VALUE,
  FAILED_TO_ALLOCATE_MEMORY,
  ACCESS_FORBIDDEN,
  HTTP_METHOD_NOT_SUPPORTED,
  API_VERSION_NOT_SUPPORTED,
  METHOD_NOT_SUPPORTED,
  INVALID_JSON,
  MISSING_PARAMETER,
  WRONG_PARAMETER_TYPE,
  INTERNAL_ERROR,
  GENERIC_ERROR,
});

const LISTING = 'getSupportedVersions';
const DEFAULT_TIMEOUT_MS = 30000;
const MAX_MAJOR = 0xffffffff;
const BODY_EXCERPT = 512; // characters of an unexpected body kept on the error

/** Base class of every error this module throws (except TypeError for wrong arguments). */
export class ClientError extends Error {
  constructor(message, { method = null, apiVersion = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = new.target.name;
    /** The method the request named ("getSupportedVersions" during connect). */
    this.method = method;
    /** The negotiated version the request was sent under, null before negotiation. */
    this.apiVersion = apiVersion;
  }
}

/** The service answered with an error object. `message` is the service's own text. */
export class ApiError extends ClientError {
  constructor({ code, message, method, apiVersion, context = null, error, replyApiVersion }) {
    super(message, { method, apiVersion });
    /** The error code (see ErrorCode), or null when the service sent no integer code. */
    this.code = code;
    /** The request's context, echoed by the service. */
    this.context = context;
    /** The "error" member as received (a handler may send something other than an object). */
    this.error = error;
    /** The version the service answered under (the latest one for some errors). */
    this.replyApiVersion = replyApiVersion;
  }
}

/** HTTP 500 with an empty body: the service could not build any answer. For a batch, the
 * requests before the failing one may have run. */
export class ServerFailureError extends ClientError {
  constructor(opts) {
    super('the service could not answer the request (HTTP 500 without a body)', opts);
    this.status = 500;
  }
}

/** An HTTP status other than 200 that is not the service's bare 500: the web server's. */
export class HttpError extends ClientError {
  constructor(status, statusText, body, opts, headers) {
    super(`HTTP ${status}${statusText ? ' ' + statusText : ''} from the web server`, opts);
    this.status = status;
    this.statusText = statusText;
    /** The start of the reply body, as text. */
    this.body = body;
    /** The server's WWW-Authenticate challenge (a 401), or null: "Bearer ..." where the
     * deployment logs in once (the page then shows its login form), "Basic ..." where the
     * browser asks for the password itself. */
    this.authenticate = headers ? headers.get('WWW-Authenticate') : null;
    /** The seconds to wait that the server's Retry-After gives (a 429 or 503), or null. */
    this.retryAfterSeconds = retryAfter(headers);
  }
}

function retryAfter(headers) {
  const value = headers ? headers.get('Retry-After') : null;
  return value !== null && /^\d+$/.test(value) ? Number(value) : null;
}

/** login() was refused: `status` 401 (a wrong name or password), 403 (an account the
 * deployment does not serve) or 429 (too many attempts: `retryAfterSeconds`). `message` is
 * the server's own text. */
export class LoginError extends ClientError {
  constructor(status, message, retryAfterSeconds) {
    super(message, { method: null, apiVersion: null });
    this.status = status;
    this.retryAfterSeconds = retryAfterSeconds;
  }
}

/** A reply that is not JSON, or JSON that does not answer the request. */
export class ReplyError extends ClientError {
  constructor(message, status, body, opts) {
    super(message, opts);
    this.status = status;
    /** The start of the reply body, as text. */
    this.body = body;
  }
}

/** No complete reply within the time limit. */
export class TimeoutError extends ClientError {
  constructor(timeoutMs, opts) {
    super(`no reply within ${timeoutMs} ms`, opts);
    this.timeoutMs = timeoutMs;
  }
}

/** The request did not reach the service or no HTTP reply came back. `cause` holds the
 * error that fetch gave. */
export class NetworkError extends ClientError {
  constructor(cause, opts) {
    const inner = cause && cause.cause;
    const detail = inner ? ` (${inner.code || inner.message || inner})` : '';
    super(`network failure: ${cause && cause.message ? cause.message : cause}${detail}`,
      { ...opts, cause });
  }
}

/** connect() found no major version that both the client and the service support. */
export class VersionError extends ClientError {
  constructor(serverVersions, majors) {
    super(`no common API major version: the service supports ${serverVersions.join(', ') || 'none'}` +
      `, this client is written for major${majors.length > 1 ? 's' : ''} ${majors.join(', ')}`,
      { method: LISTING });
    /** The versions the service listed, e.g. ["1.3", "2.0"]. */
    this.serverVersions = serverVersions;
    /** The majors the client offered. */
    this.majors = majors;
  }
}

function excerpt(text) {
  return text.length > BODY_EXCERPT ? text.slice(0, BODY_EXCERPT) + '…' : text;
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function checkParams(params, what) {
  if (params !== undefined && (params === null || typeof params !== 'object')) {
    throw new TypeError(`${what}: params must be an object, an array or undefined`);
  }
}

function checkTimeout(value) {
  if (value === undefined || value === null || value === Infinity) return value;
  if (typeof value !== 'number' || !(value >= 0)) {
    throw new TypeError('timeoutMs must be a non-negative number');
  }
  return value;
}

// One HTTP exchange: posts the JSON text and gives back the parsed reply. Every failure
// before a parsed 200 reply becomes one of the transport errors above.
async function exchange(settings, payload, label, signal, timeoutMs) {
  const controller = new AbortController();
  let timedOut = false;
  let timer = null;
  const limit = timeoutMs === undefined ? settings.timeoutMs : timeoutMs;
  if (limit !== null && limit !== Infinity && limit > 0) {
    timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, limit);
  }
  const onAbort = () => controller.abort(signal.reason);
  if (signal) {
    if (signal.aborted) controller.abort(signal.reason);
    else signal.addEventListener('abort', onAbort, { once: true });
  }
  const fail = (error) => {
    if (timedOut) throw new TimeoutError(limit, label);
    if (signal && signal.aborted) throw signal.reason; // the caller's own abort
    throw new NetworkError(error, label);
  };
  try {
    let response;
    // Called as a plain function: a browser's fetch refuses any other `this` than window.
    const fetchFn = settings.fetch;
    try {
      response = await fetchFn(settings.url, {
        method: 'POST',
        headers: { ...settings.headers, 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify(payload),
        credentials: settings.credentials,
        cache: 'no-store',
        signal: controller.signal,
      });
    } catch (error) {
      fail(error);
    }
    let text;
    try {
      text = await response.text();
    } catch (error) {
      fail(error);
    }
    if (response.status === 500 && text === '') throw new ServerFailureError(label);
    if (response.status !== 200) {
      throw new HttpError(response.status, response.statusText, excerpt(text), label,
        response.headers);
    }
    // The service declares every answer JSON; a 200 of another type is somebody else's page
    // (a login portal, a misrouted URL), whatever its text looks like.
    const type = (response.headers.get('Content-Type') || '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') {
      throw new ReplyError(`the reply is not JSON (Content-Type: ${type || 'none'})`, 200,
        excerpt(text), label);
    }
    try {
      return JSON.parse(text);
    } catch {
      throw new ReplyError(text === '' ? 'the reply is empty' : 'the reply is not valid JSON', 200,
        excerpt(text), label);
    }
  } finally {
    if (timer !== null) clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', onAbort);
  }
}

// Turns one response envelope into its data, or an ApiError (returned, not thrown). A value
// that is no response envelope, or answers another request, is a ReplyError (thrown).
function settle(envelope, sent, apiVersion) {
  const label = { method: sent.method, apiVersion };
  const shape = isPlainObject(envelope) && typeof envelope.apiVersion === 'string' &&
    typeof envelope.method === 'string' && (('data' in envelope) !== ('error' in envelope));
  if (!shape) {
    throw new ReplyError('the reply is not a response envelope', 200,
      excerpt(JSON.stringify(envelope)), label);
  }
  if (envelope.method !== sent.method) {
    throw new ReplyError(`the reply answers method ${JSON.stringify(envelope.method)}, ` +
      `not ${JSON.stringify(sent.method)}`, 200, excerpt(JSON.stringify(envelope)), label);
  }
  if (envelope.context !== sent.context) {
    throw new ReplyError(`the reply answers context ${JSON.stringify(envelope.context)}, ` +
      `not ${JSON.stringify(sent.context)}`, 200, excerpt(JSON.stringify(envelope)), label);
  }
  if ('data' in envelope) return envelope.data;
  const error = envelope.error;
  const code = isPlainObject(error) && Number.isInteger(error.code) ? error.code : null;
  const message = isPlainObject(error) && typeof error.message === 'string'
    ? error.message
    : `the service reported an error: ${JSON.stringify(error)}`;
  return new ApiError({
    code,
    message,
    method: envelope.method,
    apiVersion,
    context: envelope.context === undefined ? null : envelope.context,
    error,
    replyApiVersion: envelope.apiVersion,
  });
}

// A reply that answers the whole body rather than a request: the service refused the body
// before reading any request from it (a top-level error such as 4000 or 8000, which carries
// "method": "unknown" and no context). Returned as an ApiError for METHOD, or null.
function topLevel(reply, method, apiVersion) {
  if (!isPlainObject(reply) || reply.method !== 'unknown' || 'context' in reply || !('error' in reply)) {
    return null;
  }
  const refused = settle(reply, { method: 'unknown', context: undefined }, apiVersion);
  refused.method = method;
  return refused;
}

function majorOf(version) {
  const match = /^(\d+)\.(\d+)$/.exec(version);
  return match ? Number(match[1]) : null;
}

function checkMajors(majors) {
  if (!Array.isArray(majors) || majors.length === 0 ||
      !majors.every((m) => Number.isInteger(m) && m >= 0 && m <= MAX_MAJOR)) {
    throw new TypeError('majors must be a non-empty array of major version numbers, e.g. [1, 2]');
  }
}

// The version to speak: of the majors both sides support, the highest; under it the first
// listed version of that major, which is the one the service answers under. Major 0 means
// "the latest version" in a request, so it can be spoken only when it is the service's
// highest major.
function negotiate(serverVersions, majors) {
  const listed = serverVersions.map(majorOf);
  const highest = Math.max(...listed);
  let best = null;
  for (const [i, major] of listed.entries()) {
    if (!majors.includes(major) || (major === 0 && highest !== 0)) continue;
    if (best === null || major > listed[best]) best = i;
  }
  return best === null ? null : serverVersions[best];
}

/**
 * Connects to the service at `url`: asks getSupportedVersions once and agrees the highest
 * major that both sides support.
 *
 * options.majors     the majors this client is written for, e.g. [1, 2] (required)
 * options.fetch      the fetch function to use (default: the global one)
 * options.timeoutMs  time limit of every request in ms (default 30000; 0 or Infinity: none)
 * options.headers    extra request headers, e.g. Authorization for a script
 * options.credentials  fetch's credentials mode (default "same-origin")
 * options.signal     an AbortSignal that cancels the connect request
 */
export async function connect(url, options = {}) {
  if (typeof url !== 'string' && !(url instanceof URL)) {
    throw new TypeError('url must be a string or a URL');
  }
  const { majors, fetch: fetchFn = globalThis.fetch, headers = {}, credentials = 'same-origin',
    signal } = options;
  checkMajors(majors);
  if (typeof fetchFn !== 'function') {
    throw new TypeError('no fetch function: pass options.fetch');
  }
  const settings = Object.freeze({
    url: String(url),
    fetch: fetchFn,
    headers: { ...headers },
    credentials,
    timeoutMs: checkTimeout(options.timeoutMs === undefined ? DEFAULT_TIMEOUT_MS : options.timeoutMs),
  });
  let counter = 0;
  const nextContext = () => `kc${++counter}`;

  const sent = { method: LISTING, context: nextContext() };
  const label = { method: LISTING, apiVersion: null };
  const reply = await exchange(settings, sent, label, signal);
  const listing = settle(reply, sent, null);
  if (listing instanceof ApiError) throw listing;
  const versions = isPlainObject(listing) ? listing.apiVersions : undefined;
  if (!Array.isArray(versions) || !versions.every((v) => typeof v === 'string' && majorOf(v) !== null)) {
    throw new ReplyError('getSupportedVersions did not answer with a list of versions', 200,
      excerpt(JSON.stringify(reply)), label);
  }
  const apiVersion = negotiate(versions, majors);
  if (apiVersion === null) throw new VersionError(versions, [...majors]);
  const major = majorOf(apiVersion);

  const envelope = (method, params, context, what) => {
    if (typeof method !== 'string') throw new TypeError(`${what}: method must be a string`);
    checkParams(params, what);
    if (context !== undefined && typeof context !== 'string') {
      throw new TypeError(`${what}: context must be a string`);
    }
    const request = { apiVersion, context: context === undefined ? nextContext() : context, method };
    if (params !== undefined) request.params = params;
    return request;
  };

  return Object.freeze({
    /** The URL of the service. */
    url: settings.url,
    /** The negotiated version, e.g. "2.0": every request is sent under it. */
    apiVersion,
    /** Its major number, e.g. 2. */
    major,
    /** The versions the service listed. */
    serverVersions: Object.freeze([...versions]),

    /** Calls one method; resolves to its data, or throws (ApiError for the service's error). */
    async call(method, params, callOptions = {}) {
      const request = envelope(method, params, callOptions.context, 'call');
      const callLabel = { method, apiVersion };
      const answer = await exchange(settings, request, callLabel, callOptions.signal,
        checkTimeout(callOptions.timeoutMs));
      const refused = topLevel(answer, method, apiVersion);
      if (refused) throw refused;
      const outcome = settle(answer, request, apiVersion);
      if (outcome instanceof ApiError) throw outcome;
      return outcome;
    },

    /** Sends several requests in one HTTP request. Resolves to one entry per request, in
     * order: its data, or an ApiError instance. Throws when the whole exchange fails. */
    async batch(requests, batchOptions = {}) {
      if (!Array.isArray(requests)) throw new TypeError('batch: requests must be an array');
      const sentAll = requests.map((r, i) => {
        if (!isPlainObject(r)) throw new TypeError(`batch: request ${i} must be an object`);
        return envelope(r.method, r.params, r.context, `batch request ${i}`);
      });
      const batchLabel = { method: null, apiVersion };
      const answer = await exchange(settings, sentAll, batchLabel, batchOptions.signal,
        checkTimeout(batchOptions.timeoutMs));
      if (!Array.isArray(answer)) {
        const refused = topLevel(answer, null, apiVersion);
        if (refused) throw refused;
        throw new ReplyError('the reply to a batch is not an array', 200,
          excerpt(JSON.stringify(answer)), batchLabel);
      }
      if (answer.length !== sentAll.length) {
        throw new ReplyError(`the reply holds ${answer.length} responses for ${sentAll.length} requests`,
          200, excerpt(JSON.stringify(answer)), batchLabel);
      }
      return answer.map((envelopeI, i) => settle(envelopeI, sentAll[i], apiVersion));
    },
  });
}

function basicAuthorization(user, password) {
  if (typeof user !== 'string' || typeof password !== 'string') {
    throw new TypeError('user and password must be strings');
  }
  const bytes = new TextEncoder().encode(`${user}:${password}`);
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return `Basic ${btoa(binary)}`;
}

function endpointSettings(url, options) {
  if (typeof url !== 'string' && !(url instanceof URL)) {
    throw new TypeError('url must be a string or a URL');
  }
  const { fetch: fetchFn = globalThis.fetch, credentials = 'same-origin', headers = {} } = options;
  if (typeof fetchFn !== 'function') throw new TypeError('no fetch function: pass options.fetch');
  return {
    url: String(url), fetch: fetchFn, headers: { ...headers }, credentials,
    timeoutMs: checkTimeout(options.timeoutMs === undefined ? DEFAULT_TIMEOUT_MS : options.timeoutMs),
  };
}

/**
 * Logs in once, where the deployment does (kivcgi-deploy --sessions): posts USER and
 * PASSWORD to `url`, its login endpoint (e.g. "/api/login"), which answers with a session
 * cookie. A browser keeps the cookie (no script can read it) and sends it with every later
 * request of the page; a script presents a token instead. Resolves to
 * { user, idleSeconds, maxSeconds }; rejects with a LoginError when the server refuses
 * the login (401, 403, 429), with the transport errors of call() otherwise.
 *
 * options.fetch, options.timeoutMs, options.credentials, options.signal: as for connect()
 */
export async function login(url, user, password, options = {}) {
  const settings = endpointSettings(url, options);
  settings.headers.Authorization = basicAuthorization(user, password);
  const label = { method: null, apiVersion: null };
  try {
    return await exchange(settings, {}, label, options.signal);
  } catch (error) {
    if (error instanceof HttpError && [401, 403, 429].includes(error.status)) {
      let message = `the login was refused (HTTP ${error.status})`;
      try {
        message = JSON.parse(error.body).error || message;
      } catch {
        // not the login endpoint's JSON
      }
      throw new LoginError(error.status, message, error.retryAfterSeconds);
    }
    throw error;
  }
}

/**
 * Ends the session of this browser at `url`, the deployment's logout endpoint (e.g.
 * "/api/logout"): from then on its cookie is refused, also by every other page that holds
 * it. Resolves once the server has ended it (also when there was none).
 */
export async function logout(url, options = {}) {
  const settings = endpointSettings(url, options);
  await exchange(settings, {}, { method: null, apiVersion: null }, options.signal);
}

export default connect;
