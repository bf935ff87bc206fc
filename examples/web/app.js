// The settings page of the device-settings example: shows what the device is and its
// settings, and changes them, through the service's JSON API on the same origin. The web
// server decides who the user is (its login); the service decides what that user may do.
//
// Two kinds of deployment serve it. With Basic auth the browser asks for the password
// itself and sends it with every request. Where the deployment logs in once, the API
// answers a request without a valid session with 401 and a Bearer challenge (which no
// browser answers by itself): the page then shows its login form, logs in at data-login,
// and the browser keeps the session cookie (HttpOnly: this page never sees it). "Log out"
// ends the session at data-logout. A request that meets an ended session (idle, too old,
// logged out in another tab) leads back to the form.
import {
  ACCESS_FORBIDDEN, ApiError, HttpError, LoginError, NetworkError, ReplyError,
  ServerFailureError, TimeoutError, VersionError, connect, login, logout,
} from './kivcgijson.js';

const FIELDS = ['hostname', 'ledBrightness'];
const $ = (id) => document.getElementById(id);

// The page reads both shapes of getDeviceInfo; ?major=1 makes it speak major 1 only.
const query = new URLSearchParams(location.search);
const majors = /^\d+$/.test(query.get('major') || '') ? [Number(query.get('major'))] : [1, 2];

// An endpoint's URL (data-api, data-login, data-logout), relative to this page. Without
// any user name and password the page's own URL may hold (http://name:password@device/):
// fetch refuses such a URL, and the browser sends the login it holds for the origin anyway.
function endpoint(name) {
  const url = new URL(document.body.dataset[name], location.href);
  url.username = '';
  url.password = '';
  return url.href;
}

// The name of the account this browser logged in with at the login form, kept so that
// other tabs and a reload show it and the logout button. It is not the login itself (the
// cookie is): the server may have ended the session since, which the next request shows.
const ACCOUNT_KEY = 'kivcgi-device-account';

function storedAccount() {
  try {
    return localStorage.getItem(ACCOUNT_KEY);
  } catch {
    return null; // storage turned off: the page still works, without the name
  }
}

function storeAccount(name) {
  try {
    if (name === null) localStorage.removeItem(ACCOUNT_KEY);
    else localStorage.setItem(ACCOUNT_KEY, name);
  } catch {
    // storage turned off
  }
}

// A request that the deployment refused for want of a session (it logs in once).
function needsLogin(error) {
  return error instanceof HttpError && error.status === 401 &&
    /^Bearer\b/i.test(error.authenticate || '');
}

let client = null;
let current = null; // the settings in force, as the device last reported them

// A sentence for the user about a failure of the exchange or of the service.
function describe(error) {
  if (error instanceof ApiError) {
    if (error.code === ACCESS_FORBIDDEN) return 'This account may not do that.';
    return error.code === null ? error.message : `${error.message} (error ${error.code})`;
  }
  if (error instanceof LoginError) {
    if (error.status === 401) return 'Wrong user name or password.';
    if (error.status === 403) return 'This account may not use the device.';
    return error.retryAfterSeconds === null
      ? 'Too many failed logins. Try again later.'
      : `Too many failed logins. Try again in ${waitText(error.retryAfterSeconds)}.`;
  }
  if (error instanceof HttpError) {
    if (error.status === 401) return 'You are not logged in. Reload the page to log in.';
    if (error.status === 403) return 'This account may not use the device (HTTP 403).';
    return `The web server refused the request (HTTP ${error.status}).`;
  }
  if (error instanceof ServerFailureError) return 'The device could not answer. Try again later.';
  if (error instanceof TimeoutError) return 'The device did not answer in time. Try again.';
  if (error instanceof NetworkError) return 'The device cannot be reached.';
  if (error instanceof ReplyError) return 'The device sent an answer this page cannot read.';
  if (error instanceof VersionError) {
    return `This page cannot talk to this device: it offers API versions ${error.serverVersions.join(', ')}.`;
  }
  return `Unexpected error: ${error && error.message ? error.message : error}`;
}

function waitText(seconds) {
  if (seconds < 120) return seconds === 1 ? '1 second' : `${seconds} seconds`;
  return `${Math.ceil(seconds / 60)} minutes`;
}

function notice(element, text) {
  element.textContent = text || '';
  element.hidden = !text;
}

function addRow(list, term, value) {
  const row = document.createElement('div');
  const dt = document.createElement('dt');
  const dd = document.createElement('dd');
  dt.textContent = term;
  dd.textContent = value;
  row.append(dt, dd);
  list.append(row);
}

// getDeviceInfo changed shape in major 2: the firmware became an object and the device
// lists its network interfaces.
function showDeviceInfo(info) {
  const list = $('device-info');
  list.replaceChildren();
  addRow(list, 'Model', info.model);
  addRow(list, 'Serial number', info.serialNumber);
  if (client.major >= 2) {
    addRow(list, 'Firmware', `${info.firmware.version} (build ${info.firmware.build})`);
    addRow(list, 'Network interfaces', info.interfaces.join(', '));
  } else {
    addRow(list, 'Firmware', info.firmwareVersion);
  }
  addRow(list, 'API version', client.apiVersion);
}

function showSettings(settings) {
  current = { hostname: settings.hostname, ledBrightness: settings.ledBrightness };
  $('current-hostname').textContent = current.hostname;
  $('current-ledBrightness').textContent = `${current.ledBrightness} %`;
  $('current-settings').hidden = false;
}

function fillForm() {
  for (const name of FIELDS) $(name).value = String(current[name]);
}

function fieldError(name, text) {
  $(`${name}-error`).textContent = text || '';
  if (text) $(name).setAttribute('aria-invalid', 'true');
  else $(name).removeAttribute('aria-invalid');
}

// What the page shows of the device: nothing, until it has connected and read it.
function clearDevice() {
  client = null;
  current = null;
  $('device-info').replaceChildren();
  for (const id of ['device-message', 'settings-message']) notice($(id), '');
  $('current-settings').hidden = true;
  $('settings-form').hidden = true;
  $('form-status').textContent = '';
  for (const name of FIELDS) fieldError(name, '');
}

function showAccount(name) {
  $('account-name').textContent = name || '';
  $('account').hidden = !name;
}

// The login form in place of the device; MESSAGE says why (an ended session, a logout).
function showLogin(message) {
  storeAccount(null);
  showAccount(null);
  clearDevice();
  $('device-section').hidden = true;
  $('settings-section').hidden = true;
  notice($('connection'), 'Log in to use the device.');
  notice($('login-message'), message);
  $('login-status').textContent = '';
  $('login-password').value = '';
  $('login-section').hidden = false;
  $('login-user').focus();
}

async function submitLogin(event) {
  event.preventDefault();
  const user = $('login-user').value;
  const password = $('login-password').value;
  if (user === '' || password === '') {
    $('login-status').textContent = 'Enter the user name and the password.';
    $(user === '' ? 'login-user' : 'login-password').focus();
    return;
  }
  const button = $('login-button');
  button.disabled = true;
  $('login-status').textContent = 'Logging in…';
  let session;
  try {
    session = await login(endpoint('login'), user, password);
  } catch (error) {
    button.disabled = false;
    $('login-status').textContent = describe(error);
    $('login-password').value = '';
    $('login-password').focus();
    return;
  }
  button.disabled = false;
  $('login-password').value = '';
  $('login-status').textContent = '';
  notice($('login-message'), '');
  $('login-section').hidden = true;
  $('device-section').hidden = false;
  $('settings-section').hidden = false;
  storeAccount(session.user);
  showAccount(session.user);
  await load();
}

async function submitLogout() {
  const button = $('logout');
  button.disabled = true;
  try {
    await logout(endpoint('logout'));
  } catch (error) {
    button.disabled = false;
    notice($('connection'), `Not logged out: ${describe(error)}`);
    return;
  }
  button.disabled = false;
  showLogin('You are logged out.');
}

async function load() {
  notice($('connection'), 'Connecting to the device…');
  try {
    client = await connect(endpoint('api'), { majors });
  } catch (error) {
    if (needsLogin(error)) showLogin(storedAccount() ? 'Your session has ended. Log in again.' : '');
    else notice($('connection'), describe(error));
    return;
  }
  notice($('connection'), `Connected: API version ${client.apiVersion}.`);
  showAccount(storedAccount());
  let info, settings;
  try {
    [info, settings] = await client.batch([{ method: 'getDeviceInfo' }, { method: 'getSettings' }]);
  } catch (error) {
    if (needsLogin(error)) showLogin('Your session has ended. Log in again.');
    else notice($('device-message'), describe(error));
    return;
  }
  if (info instanceof ApiError) notice($('device-message'), describe(info));
  else showDeviceInfo(info);

  if (settings instanceof ApiError) {
    notice($('settings-message'), settings.code === ACCESS_FORBIDDEN
      ? 'This account may not view the settings.'
      : describe(settings));
    return;
  }
  showSettings(settings);
  fillForm();
  $('settings-form').hidden = false;
}

// What the form asks to change: the fields whose text differs from the settings in force.
// A brightness that is a whole number goes as a number; any other text is sent as it is,
// and the device's own check answers it next to the field.
function changes() {
  const wanted = {};
  const host = $('hostname').value;
  if (host !== current.hostname) wanted.hostname = host;
  const text = $('ledBrightness').value.trim();
  if (text !== String(current.ledBrightness)) {
    wanted.ledBrightness = /^-?\d+$/.test(text) ? Number(text) : text;
  }
  return wanted;
}

// Each changed field is its own setSettings request in one batch, so every error the device
// gives belongs to one field and is shown beside it.
async function save(event) {
  event.preventDefault();
  for (const name of FIELDS) fieldError(name, '');
  const wanted = changes();
  const names = Object.keys(wanted);
  if (names.length === 0) {
    $('form-status').textContent = 'Nothing to save: the values are the ones in force.';
    return;
  }
  const button = $('save');
  button.disabled = true;
  $('form-status').textContent = 'Saving…';
  let results;
  try {
    results = await client.batch(names.map((name) => ({
      method: 'setSettings', params: { [name]: wanted[name] }, context: name,
    })));
  } catch (error) {
    button.disabled = false;
    if (needsLogin(error)) showLogin('Your session has ended: nothing was saved. Log in again.');
    else $('form-status').textContent = describe(error);
    return;
  }
  button.disabled = false;
  let refused = false;
  let failed = null;
  results.forEach((result, i) => {
    const name = names[i];
    if (!(result instanceof ApiError)) {
      showSettings(result);
      $(name).value = String(current[name]);
    } else if (result.code === ACCESS_FORBIDDEN) {
      refused = true;
    } else {
      fieldError(name, result.message);
      failed = failed || name;
    }
  });
  if (refused) {
    $('form-status').textContent = 'This account may not change settings. Nothing was changed.';
  } else if (failed) {
    $('form-status').textContent = names.length > 1 && results.some((r) => !(r instanceof ApiError))
      ? 'Some changes were saved; the device refused the ones marked.'
      : 'Not saved: the device refused the value marked.';
    $(failed).focus();
  } else {
    $('form-status').textContent = 'Saved.';
  }
}

$('settings-form').addEventListener('submit', save);
$('login-form').addEventListener('submit', submitLogin);
$('logout').addEventListener('click', submitLogout);
load();
