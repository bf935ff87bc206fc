// The settings page of the device-settings example: shows what the device is and its
// settings, and changes them, through the service's JSON API on the same origin. The web
// server decides who the user is (its login); the service decides what that user may do.
import {
  ACCESS_FORBIDDEN, ApiError, HttpError, NetworkError, ReplyError, ServerFailureError,
  TimeoutError, VersionError, connect,
} from './kivcgijson.js';

const FIELDS = ['hostname', 'ledBrightness'];
const $ = (id) => document.getElementById(id);

// The page reads both shapes of getDeviceInfo; ?major=1 makes it speak major 1 only.
const query = new URLSearchParams(location.search);
const majors = /^\d+$/.test(query.get('major') || '') ? [Number(query.get('major'))] : [1, 2];

// The API's URL, relative to this page. Without any user name and password the page's own
// URL may hold (http://name:password@device/): fetch refuses such a URL, and the browser
// sends the login it holds for the origin anyway.
function apiUrl() {
  const url = new URL(document.body.dataset.api, location.href);
  url.username = '';
  url.password = '';
  return url.href;
}

let client = null;
let current = null; // the settings in force, as the device last reported them

// A sentence for the user about a failure of the exchange or of the service.
function describe(error) {
  if (error instanceof ApiError) {
    if (error.code === ACCESS_FORBIDDEN) return 'This account may not do that.';
    return error.code === null ? error.message : `${error.message} (error ${error.code})`;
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

async function load() {
  try {
    client = await connect(apiUrl(), { majors });
  } catch (error) {
    notice($('connection'), describe(error));
    return;
  }
  notice($('connection'), `Connected: API version ${client.apiVersion}.`);
  let info, settings;
  try {
    [info, settings] = await client.batch([{ method: 'getDeviceInfo' }, { method: 'getSettings' }]);
  } catch (error) {
    notice($('device-message'), describe(error));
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
    $('form-status').textContent = describe(error);
    button.disabled = false;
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
load();
