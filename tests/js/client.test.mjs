// The JavaScript client against the real example service: lighttpd runs the CGI programs,
// nginx stands in front of it as a deployment's web server (servers.mjs). Every request
// goes over HTTP through node's own fetch; nothing is mocked.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, it } from 'node:test';

import * as kiv from '../../clients/js/index.js';
import {
  ApiError, ClientError, HttpError, NetworkError, ReplyError, ServerFailureError, TimeoutError,
  VersionError, connect,
} from '../../clients/js/index.js';
import { BODY_LIMIT, PASSWORD, USER, freePort, recorded, startServers, stopServers } from './servers.mjs';

const DEVICE_INFO_1 = { model: 'KV-200', serialNumber: 'KV200-0042-7781', firmwareVersion: '3.4.1' };
const DEVICE_INFO_2 = {
  model: 'KV-200', serialNumber: 'KV200-0042-7781',
  firmware: { version: '3.4.1', build: 1187 }, interfaces: ['eth0', 'wlan0'],
};
const basic = (user, password) => ({ Authorization: 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64') });

let servers;
let device; // the example service through nginx
let broken; // the service whose one method fails without an error object

before(async () => {
  servers = await startServers();
  device = `${servers.url}/api/device`;
  broken = `${servers.url}/api/broken`;
});
after(() => stopServers(servers));

// The requests nginx passed on, as lines of its access log. nginx writes a line after it has
// sent the reply, so a count is taken once the log has stopped growing (for 150 ms; at most
// 5 s).
const accessLog = () => fs.readFileSync(`${servers.dir}/nginx/access.log`, 'utf8').split('\n').filter(Boolean);
const settledLogLines = async () => {
  let count = accessLog().length;
  for (let still = 0, waited = 0; still < 3 && waited < 5000; waited += 50) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    const now = accessLog().length;
    still = now === count ? still + 1 : 0;
    count = now;
  }
  return count;
};

// Awaits the promise and checks that it rejects with an error of class `type` whose fields
// hold `fields`; returns the error.
async function rejection(promise, type, fields = {}) {
  const error = await promise.then(
    (value) => assert.fail(`resolved with ${JSON.stringify(value)} instead of a ${type.name}`),
    (e) => e);
  assert.ok(error instanceof type, `${error && error.name}: ${error && error.message}; wanted ${type.name}`);
  if (type.prototype instanceof ClientError) assert.ok(error instanceof ClientError);
  for (const [key, value] of Object.entries(fields)) assert.deepEqual(error[key], value, `error.${key}`);
  return error;
}

describe('connect', () => {
  it('agrees the highest major both sides support, and speaks it', async () => {
    const cases = [
      // [client majors, negotiated version, getDeviceInfo's shape under it]
      [[1, 2], '2.0', DEVICE_INFO_2],
      [[2, 1], '2.0', DEVICE_INFO_2],
      [[1], '1.3', DEVICE_INFO_1],
      [[1, 7], '1.3', DEVICE_INFO_1],
      [[0, 1], '1.3', DEVICE_INFO_1], // 0 means "the latest" on the wire: not a version to speak
    ];
    for (const [majors, version, info] of cases) {
      const client = await connect(device, { majors });
      assert.equal(client.apiVersion, version, `majors ${majors}`);
      assert.equal(client.major, Number(version.split('.')[0]));
      assert.deepEqual(client.serverVersions, ['1.3', '2.0']);
      assert.equal(client.url, device);
      assert.deepEqual(await client.call('getDeviceInfo'), info, `majors ${majors}`);
    }
  });

  it('asks for the versions once, then one HTTP request per call or batch', async () => {
    const before = await settledLogLines();
    const client = await connect(device, { majors: [2] });
    assert.equal(await settledLogLines(), before + 1);
    await client.call('getDeviceInfo');
    await client.call('getDeviceInfo', {});
    await client.batch([{ method: 'getDeviceInfo' }, { method: 'getSupportedVersions' }, { method: 'getSettings' }]);
    assert.equal(await settledLogLines(), before + 4);
  });

  it('refuses clearly when there is no common major', async () => {
    for (const majors of [[3], [0], [3, 4]]) {
      const error = await rejection(connect(device, { majors }), VersionError,
        { serverVersions: ['1.3', '2.0'], majors, method: 'getSupportedVersions', apiVersion: null });
      assert.equal(error.message, 'no common API major version: the service supports 1.3, 2.0, ' +
        `this client is written for major${majors.length > 1 ? 's' : ''} ${majors.join(', ')}`);
    }
    await rejection(connect(`${servers.fakeUrl}/versions/none`, { majors: [1] }), VersionError,
      { serverVersions: [] });
  });

  it('rejects wrong arguments before sending anything', async () => {
    const before = await settledLogLines();
    const cases = [
      [device, {}], [device, { majors: [] }], [device, { majors: [1.5] }], [device, { majors: [-1] }],
      [device, { majors: ['2'] }], [device, { majors: [2], fetch: 'no' }], [device, { majors: [2], timeoutMs: -1 }],
      [42, { majors: [2] }],
    ];
    for (const [url, options] of cases) {
      await assert.rejects(connect(url, options), TypeError, JSON.stringify(options));
    }
    const client = await connect(device, { majors: [2] });
    for (const params of [null, 'x', 5, true]) {
      await assert.rejects(client.call('getDeviceInfo', params), TypeError, String(params));
      await assert.rejects(client.batch([{ method: 'getDeviceInfo', params }]), TypeError);
    }
    await assert.rejects(client.call(5), TypeError);
    await assert.rejects(client.batch({ method: 'getDeviceInfo' }), TypeError);
    await assert.rejects(client.batch(['getDeviceInfo']), TypeError);
    assert.equal(await settledLogLines(), before + 1); // the one connect that was meant to happen
  });

  it('uses the fetch it is given', async () => {
    const urls = [];
    const counting = (url, init) => { urls.push(url); return fetch(url, init); };
    const client = await connect(device, { majors: [2], fetch: counting });
    await client.call('getDeviceInfo');
    assert.deepEqual(urls, [device, device]);
  });
});

describe('call', () => {
  it('sends the envelope as JSON with its Content-Type and returns the data', async () => {
    recorded.length = 0;
    const client = await connect(`${servers.fakeUrl}/record`, { majors: [1, 2] });
    assert.deepEqual(await client.call('setSettings', { hostname: 'kitchen' }), { received: true });
    await client.call('getSettings');
    await client.call('getSettings', [], { context: 'my own' });
    assert.equal(recorded.length, 3);
    for (const r of recorded) {
      assert.equal(r.method, 'POST');
      assert.equal(r.headers['content-type'], 'application/json');
    }
    assert.deepEqual(recorded.map((r) => r.body), [
      '{"apiVersion":"2.0","context":"kc2","method":"setSettings","params":{"hostname":"kitchen"}}',
      '{"apiVersion":"2.0","context":"kc3","method":"getSettings"}',
      '{"apiVersion":"2.0","context":"my own","method":"getSettings","params":[]}',
    ]);
  });

  it('throws the service\'s error with its code, message, method and version', async () => {
    const cases = [
      // [majors, method, code, message]
      [[2], 'getSettings', kiv.ACCESS_FORBIDDEN, 'Access forbidden.'],
      [[1], 'setSettings', kiv.ACCESS_FORBIDDEN, 'Access forbidden.'],
      [[2], 'noSuchMethod', kiv.METHOD_NOT_SUPPORTED, 'Method not supported.'],
      [[1], 'getsettings', kiv.METHOD_NOT_SUPPORTED, 'Method not supported.'],
    ];
    for (const [majors, method, code, message] of cases) {
      const client = await connect(device, { majors });
      const error = await rejection(client.call(method, { ledBrightness: 40 }, { context: 'c-1' }), ApiError,
        { code, message, method, apiVersion: client.apiVersion, context: 'c-1', replyApiVersion: client.apiVersion });
      assert.deepEqual(error.error, { code, message });
      assert.equal(error.name, 'ApiError');
    }
  });

  it('exports the catalogue codes by name', () => {
    const expected = {
      INVALID_PARAMETER_VALUE: 1000, FAILED_TO_ALLOCATE_MEMORY: 2000, ACCESS_FORBIDDEN: 2001,
      HTTP_METHOD_NOT_SUPPORTED: 2002, API_VERSION_NOT_SUPPORTED: 2003, METHOD_NOT_SUPPORTED: 2004,
      INVALID_JSON: 4000, MISSING_PARAMETER: 4001, WRONG_PARAMETER_TYPE: 4002, INTERNAL_ERROR: 8000,
      GENERIC_ERROR: 8002,
    };
    assert.deepEqual({ ...kiv.ErrorCode }, expected);
    for (const [name, code] of Object.entries(expected)) assert.equal(kiv[name], code, name);
    assert.ok(Object.isFrozen(kiv.ErrorCode));
  });

  it('reports an error about the whole body as the service\'s error', async () => {
    const client = await connect(`${servers.fakeUrl}/top-level`, { majors: [2] });
    const fields = { code: kiv.INVALID_JSON, message: 'The provided JSON input was invalid.', context: null,
      apiVersion: '2.0', replyApiVersion: '2.0' };
    await rejection(client.call('getSettings'), ApiError, { ...fields, method: 'getSettings' });
    await rejection(client.batch([{ method: 'getSettings' }]), ApiError, { ...fields, method: null });
  });

  it('keeps an error value that is not an error object', async () => {
    const client = await connect(`${servers.fakeUrl}/error-string`, { majors: [2] });
    const error = await rejection(client.call('getSettings'), ApiError, { code: null, error: 'disk on fire' });
    assert.match(error.message, /disk on fire/);
  });
});

describe('batch', () => {
  it('answers each request in order with its data or its error', async () => {
    const client = await connect(device, { majors: [2] });
    const results = await client.batch([
      { method: 'getDeviceInfo' },
      { method: 'getSettings', context: 'settings' },
      { method: 'getSupportedVersions', context: 'versions' },
      { method: 'noSuchMethod', params: [1] },
      { method: 'getDeviceInfo', params: {} },
    ]);
    assert.equal(results.length, 5);
    assert.deepEqual(results[0], DEVICE_INFO_2);
    assert.ok(results[1] instanceof ApiError);
    assert.deepEqual([results[1].code, results[1].method, results[1].context, results[1].apiVersion],
      [2001, 'getSettings', 'settings', '2.0']);
    assert.deepEqual(results[2], { apiVersions: ['1.3', '2.0'] });
    assert.ok(results[3] instanceof ApiError);
    assert.deepEqual([results[3].code, results[3].method], [2004, 'noSuchMethod']);
    assert.deepEqual(results[4], DEVICE_INFO_2);
  });

  it('sends one array and answers an empty batch with an empty list', async () => {
    recorded.length = 0;
    const client = await connect(`${servers.fakeUrl}/record`, { majors: [1] });
    assert.deepEqual(await client.batch([{ method: 'a', context: 'x' }, { method: 'b', params: [2] }]),
      [{ received: true }, { received: true }]);
    assert.deepEqual(recorded.map((r) => r.body), [
      '[{"apiVersion":"1.3","context":"x","method":"a"},{"apiVersion":"1.3","context":"kc2","method":"b","params":[2]}]',
    ]);
    assert.deepEqual(await (await connect(device, { majors: [2] })).batch([]), []);
  });

  it('refuses replies that do not answer the requests sent', async () => {
    const cases = [
      // [fake path, what the error says]
      ['/short-batch', /1 responses for 2 requests/],
      ['/swapped-batch', /answers method "b", not "a"/],
      ['/other-context', /answers context "someone-else"/],
    ];
    for (const [where, message] of cases) {
      const client = await connect(`${servers.fakeUrl}${where}`, { majors: [2] });
      const error = await rejection(client.batch([{ method: 'a' }, { method: 'b' }]), ReplyError,
        { status: 200, apiVersion: '2.0' });
      assert.match(error.message, message, where);
    }
    const client = await connect(`${servers.fakeUrl}/other-context`, { majors: [2] });
    await rejection(client.call('getSettings'), ReplyError, { method: 'getSettings' });
  });
});

describe('failures of the exchange', () => {
  it('tells the bare 500 from the web server\'s own 500 page', async () => {
    const client = await connect(broken, { majors: [1] });
    assert.equal(client.apiVersion, '1.0');
    await rejection(client.call('failWithoutError'), ServerFailureError,
      { status: 500, method: 'failWithoutError', apiVersion: '1.0' });
    await rejection(client.batch([{ method: 'getSupportedVersions' }, { method: 'failWithoutError' }]),
      ServerFailureError, { status: 500, method: null });
    // Through lighttpd directly, without nginx between: the same.
    const direct = await connect(`${servers.lighttpdUrl}/api/broken`, { majors: [1] });
    await rejection(direct.call('failWithoutError'), ServerFailureError);

    const page = await rejection(connect(`${servers.url}/crashed/api/device`, { majors: [2] }), HttpError,
      { status: 500, method: 'getSupportedVersions' });
    assert.match(page.body, /500 Internal Server Error/);
  });

  it('reports the web server\'s refusals as HTTP errors', async () => {
    const cases = [
      // [path, options, status]
      ['/login/api/device', {}, 401],
      ['/login/api/device', { headers: basic(USER, 'wrong') }, 401],
      ['/forbidden/api/device', {}, 403],
      ['/media/api/device', {}, 415],
      ['/api/nosuchprogram', {}, 404],
    ];
    for (const [where, options, status] of cases) {
      const error = await rejection(connect(`${servers.url}${where}`, { majors: [2], ...options }), HttpError,
        { status, method: 'getSupportedVersions', apiVersion: null });
      assert.match(error.message, new RegExp(`HTTP ${status}`));
    }
    const login = await connect(`${servers.url}/login/api/device`, { majors: [2], headers: basic(USER, PASSWORD) });
    assert.deepEqual(await login.call('getDeviceInfo'), DEVICE_INFO_2);

    const client = await connect(device, { majors: [2] });
    const big = { hostname: 'x'.repeat(BODY_LIMIT) };
    await rejection(client.call('setSettings', big), HttpError,
      { status: 413, method: 'setSettings', apiVersion: '2.0' });
    await rejection(client.batch([{ method: 'setSettings', params: big }]), HttpError, { status: 413 });
  });

  it('refuses a reply that is not JSON or not an answer', async () => {
    const page = await rejection(connect(`${servers.url}/page/api/device`, { majors: [2] }), ReplyError,
      { status: 200, method: 'getSupportedVersions' });
    assert.match(page.message, /not JSON/);
    assert.match(page.body, /^<!doctype html>/);
    await rejection(connect(`${servers.fakeUrl}/versions/bad`, { majors: [2] }), ReplyError);
    for (const [where, message] of [['/json-as-text', /not JSON \(Content-Type: text\/plain\)/],
                                    ['/cut-short', /not valid JSON/]]) {
      const client = await connect(`${servers.fakeUrl}${where}`, { majors: [2] });
      const error = await rejection(client.call('getSettings'), ReplyError, { method: 'getSettings', status: 200 });
      assert.match(error.message, message);
    }
  });

  it('gives up after the time limit, and obeys the caller\'s abort', async () => {
    await rejection(connect(servers.muteUrl, { majors: [2], timeoutMs: 100 }), TimeoutError,
      { timeoutMs: 100, method: 'getSupportedVersions' });
    const client = await connect(`${servers.fakeUrl}/silent`, { majors: [2], timeoutMs: 100 });
    await rejection(client.call('getSettings'), TimeoutError, { timeoutMs: 100, method: 'getSettings', apiVersion: '2.0' });
    await rejection(client.batch([{ method: 'getSettings' }], { timeoutMs: 50 }), TimeoutError, { timeoutMs: 50 });

    const patient = await connect(`${servers.fakeUrl}/silent`, { majors: [2], timeoutMs: 0 });
    const controller = new AbortController();
    const pending = patient.call('getSettings', undefined, { signal: controller.signal });
    setTimeout(() => controller.abort(), 50);
    const error = await pending.then(() => assert.fail('resolved'), (e) => e);
    assert.equal(error.name, 'AbortError');
    assert.ok(!(error instanceof ClientError));
  });

  it('reports a connection that cannot be made as a network failure', async () => {
    const port = await freePort(); // nothing listens on it any more
    const error = await rejection(connect(`http://127.0.0.1:${port}/api/device`, { majors: [2] }), NetworkError,
      { method: 'getSupportedVersions' });
    assert.ok(error.cause instanceof Error);
    assert.match(error.message, /ECONNREFUSED/);
  });
});
