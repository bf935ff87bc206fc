// The client through the nginx per-account recipe with real accounts (run by recipe_test.py,
// which starts the recipe and sets the environment): what a script that logs in meets.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, it } from 'node:test';

import {
  ACCESS_FORBIDDEN, ApiError, HttpError, INVALID_PARAMETER_VALUE, LoginError, ServerFailureError,
  connect, login as logIn, logout,
} from '../../clients/js/index.js';

const base = process.env.KIVCGI_RECIPE_URL;
const passwords = JSON.parse(process.env.KIVCGI_RECIPE_PASSWORDS);
const settingsFile = process.env.KIVCGI_RECIPE_SETTINGS_FILE;
const device = `${base}/api/device`;

const login = (account, password = passwords[account]) =>
  ({ Authorization: 'Basic ' + Buffer.from(`${account}:${password}`).toString('base64') });
const as = (account, url = device, majors = [1, 2]) => connect(url, { majors, headers: login(account) });

async function rejection(promise, type, fields) {
  const error = await promise.then((v) => assert.fail(`resolved with ${JSON.stringify(v)}`), (e) => e);
  assert.ok(error instanceof type, `${error.name}: ${error.message}; wanted ${type.name}`);
  for (const [key, value] of Object.entries(fields)) assert.deepEqual(error[key], value, key);
  return error;
}

describe('through the nginx per-account recipe', () => {
  it('answers each account at its own level', async () => {
    const viewer = await as('kv-viewer', device, [1]);
    assert.equal(viewer.apiVersion, '1.3');
    assert.deepEqual(await viewer.call('getSettings'), { hostname: 'lab-1', ledBrightness: 35 });
    await rejection(viewer.call('setSettings', { ledBrightness: 99 }), ApiError,
      { code: ACCESS_FORBIDDEN, message: 'Access forbidden.', method: 'setSettings', apiVersion: '1.3' });
    for (const account of ['anonymous', 'kv-norole']) {
      const client = await as(account);
      await rejection(client.call('getSettings'), ApiError, { code: ACCESS_FORBIDDEN, apiVersion: '2.0' });
    }

    const operator = await as('kv-operator');
    assert.equal(operator.apiVersion, '2.0');
    const stored = await operator.call('setSettings', { hostname: 'rack-7', ledBrightness: 12 });
    assert.deepEqual(stored, { hostname: 'rack-7', ledBrightness: 12 });
    assert.deepEqual(JSON.parse(fs.readFileSync(settingsFile, 'utf8')), stored);
    const [refused, now] = await operator.batch([
      { method: 'setSettings', params: { ledBrightness: 101 } }, { method: 'getSettings' }]);
    assert.ok(refused instanceof ApiError);
    assert.equal(refused.code, INVALID_PARAMETER_VALUE);
    assert.equal(refused.message, 'Invalid parameter value.');
    assert.deepEqual(now, stored);
  });

  it('reports the server\'s refusals as HTTP errors', async () => {
    await rejection(connect(device, { majors: [2] }), HttpError, { status: 401, method: 'getSupportedVersions' });
    await rejection(connect(device, { majors: [2], headers: login('kv-admin', 'wrong') }), HttpError,
      { status: 401 });
    // root has a password but no process: the server refuses it.
    await rejection(as('root'), HttpError, { status: 403 });
    const admin = await as('kv-admin');
    await rejection(admin.call('setSettings', { hostname: 'x'.repeat(2 << 20) }), HttpError,
      { status: 413, method: 'setSettings', apiVersion: '2.0' });
  });

  it('tells the bare 500 of the service apart', async () => {
    const broken = await as('kv-viewer', `${base}/api/broken`, [1]);
    assert.equal(broken.apiVersion, '1.0');
    await rejection(broken.call('failWithoutError'), ServerFailureError, { status: 500, method: 'failWithoutError' });
    // The process answers again afterwards.
    assert.deepEqual(await broken.call('getSupportedVersions'), { apiVersions: ['1.0'] });
  });
});

// Log in once: the same deployment with --sessions. Node's fetch keeps no cookies, so the
// test gives the client a fetch with a jar of its own, which does what a browser does with
// the session cookie: keeps what the server sets, sends it back, drops what it expires.
const sessions = process.env.KIVCGI_SESSIONS_URL;

function browserLike() {
  const jar = new Map();
  const jarFetch = async (url, init = {}) => {
    const headers = new Headers(init.headers);
    if (jar.size) headers.set('Cookie', [...jar].map(([k, v]) => `${k}=${v}`).join('; '));
    const response = await fetch(url, { ...init, headers });
    const lines = response.headers.getSetCookie ? response.headers.getSetCookie()
      : [response.headers.get('set-cookie')].filter(Boolean);
    for (const line of lines) {
      const [pair, ...attributes] = line.split('; ');
      const [name, value] = pair.split('=');
      if (attributes.includes('Max-Age=0')) jar.delete(name); else jar.set(name, value);
    }
    return response;
  };
  return { jar, fetch: jarFetch };
}

describe('through the recipe with sessions', () => {
  it('logs in once, calls as the account, and logs out', async () => {
    const browser = browserLike();
    const session = await logIn(`${sessions}/api/login`, 'kv-operator', passwords['kv-operator'],
      { fetch: browser.fetch });
    assert.deepEqual(session, { user: 'kv-operator', idleSeconds: 900, maxSeconds: 28800 });
    assert.equal(browser.jar.size, 1);
    const client = await connect(`${sessions}/api/device`, { majors: [2], fetch: browser.fetch });
    const stored = await client.call('setSettings', { hostname: 'by-session', ledBrightness: 5 });
    assert.deepEqual(stored, { hostname: 'by-session', ledBrightness: 5 });
    await logout(`${sessions}/api/logout`, { fetch: browser.fetch });
    assert.equal(browser.jar.size, 0);
    const error = await rejection(client.call('getSettings'), HttpError, { status: 401 });
    assert.equal(error.authenticate, 'Bearer realm="device"');
  });

  it('reports a refused login as a LoginError', async () => {
    const url = `${sessions}/api/login`;
    await rejection(logIn(url, 'root', passwords.root), LoginError,
      { status: 403, message: 'this account is not served here' });
    for (let i = 0; i < 3; i++) {
      await rejection(logIn(url, 'kv-viewer', 'wrong'), LoginError,
        { status: 401, message: 'wrong user name or password', retryAfterSeconds: null });
    }
    const locked = await rejection(logIn(url, 'kv-viewer', passwords['kv-viewer']), LoginError,
      { status: 429, message: 'too many failed logins of this account' });
    assert.ok(locked.retryAfterSeconds >= 1 && locked.retryAfterSeconds <= 900,
      String(locked.retryAfterSeconds));
    // The API takes no password where the deployment logs in once.
    await rejection(connect(`${sessions}/api/device`, { majors: [2], headers: login('kv-admin') }),
      HttpError, { status: 401, authenticate: 'Bearer realm="device"' });
  });

  it('lets a script call with a token', async () => {
    const client = await connect(`${sessions}/api/device`, {
      majors: [2], headers: { Authorization: `Bearer ${process.env.KIVCGI_SESSIONS_TOKEN}` } });
    assert.deepEqual(Object.keys(await client.call('getSettings')), ['hostname', 'ledBrightness']);
    await rejection(client.call('nothing'), ApiError, { code: 2004 });
  });
});
