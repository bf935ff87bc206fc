// The servers the client tests talk to, all on 127.0.0.1 and free ports:
//
//   lighttpd  the device-settings example and the broken test service through mod_cgi,
//             started by examples/lighttpd/server and stopped by its PID;
//   nginx     in front of it, as a deployment puts one: passes /api/ on, and has the
//             locations below where the web server itself answers (login, refusal, body
//             limit, media type, a page that is not JSON); stopped by its PID;
//   fake      a small HTTP server of this process for replies that no correct service
//             gives (a reply to another request, a short batch) and one that never answers.
//
// Environment (set by CTest): KIVCGI_SERVER, KIVCGI_DEVICE_CGI, KIVCGI_BROKEN_CGI,
// KIVCGI_NGINX.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const USER = 'kv-script';
export const PASSWORD = 'pw-kv-script';
export const BODY_LIMIT = 4096;

function env(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the tests run through CTest)`);
  return value;
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0] !== 'Z';
  } catch {
    return false;
  }
}

async function stopPid(pid) {
  try { process.kill(pid, 'SIGTERM'); } catch { return; }
  for (let i = 0; i < 100 && alive(pid); i++) await sleep(50); // bounded
  if (alive(pid)) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
}

function nginxConf(dir, port, upstream) {
  const asRoot = process.geteuid() === 0;
  const proxy = `proxy_pass http://127.0.0.1:${upstream}/api/; proxy_http_version 1.1;`;
  return `${asRoot ? 'user nobody nogroup;' : ''}
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 64; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/tmp/body;
  proxy_temp_path ${dir}/tmp/proxy;
  fastcgi_temp_path ${dir}/tmp/fastcgi;
  scgi_temp_path ${dir}/tmp/scgi;
  uwsgi_temp_path ${dir}/tmp/uwsgi;
  server {
    listen 127.0.0.1:${port};
    client_max_body_size ${BODY_LIMIT};
    # The service as it is.
    location /api/ { ${proxy} }
    # Behind a login.
    location /login/api/ {
      auth_basic "device";
      auth_basic_user_file ${dir}/htpasswd;
      ${proxy}
    }
    # Refused by the server's own rules.
    location /forbidden/api/ { deny all; }
    # A server that takes no request of this media type.
    location /media/api/ { return 415; }
    # The web server's own failure page, which is not the service's bare 500.
    location /crashed/api/ { return 500; }
    # A page where the service was expected (a misrouted URL, a portal).
    location /page/api/ { default_type text/html; return 200 "<!doctype html><title>Sign in</title>"; }
  }
}
`;
}

// What the fake service received, other than version listings: {method, url, headers, body}.
export const recorded = [];

// The fake service: /listing/... answers every POST with a version listing for the context
// the body names, then what its path says.
function fakeHandler(request, response) {
  let body = '';
  request.on('data', (chunk) => { body += chunk; });
  request.on('end', () => {
    let parsed = null;
    try { parsed = JSON.parse(body); } catch { /* leave null */ }
    const send = (value) => {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(typeof value === 'string' ? value : JSON.stringify(value));
    };
    if (parsed && parsed.method === 'getSupportedVersions') {
      const versions = request.url === '/versions/none' ? [] : ['1.3', '2.0'];
      return send({ apiVersion: '2.0', context: parsed.context, method: 'getSupportedVersions',
        data: request.url === '/versions/bad' ? { apiVersions: 'x' } : { apiVersions: versions } });
    }
    if (request.url === '/silent') return; // answers the listing, then nothing more
    recorded.push({ method: request.method, url: request.url, headers: request.headers, body });
    const echo = (r, extra) => ({ apiVersion: r.apiVersion, context: r.context, method: r.method, ...extra });
    switch (request.url) {
      case '/record': {
        const received = (r) => echo(r, { data: { received: true } });
        return send(Array.isArray(parsed) ? parsed.map(received) : received(parsed));
      }
      case '/other-context': {
        const other = (r) => ({ ...echo(r), context: 'someone-else', data: {} });
        return send(Array.isArray(parsed) ? parsed.map(other) : other(parsed));
      }
      case '/short-batch': return send(parsed.slice(1).map((r) => echo(r, { data: {} })));
      case '/swapped-batch': return send(parsed.map((r) => echo(r, { data: {} })).reverse());
      case '/top-level': return send({ apiVersion: '2.0', method: 'unknown',
        error: { code: 4000, message: 'The provided JSON input was invalid.' } });
      case '/json-as-text': // the body is JSON, the type is not
        response.writeHead(200, { 'Content-Type': 'text/plain' });
        return response.end(JSON.stringify({ apiVersion: '2.0', context: parsed.context, method: parsed.method, data: {} }));
      case '/cut-short':
        response.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
        return response.end('{"apiVersion": "2.0", "method"');
      case '/error-string': return send(echo(parsed, { error: 'disk on fire' }));
      default: response.writeHead(404); response.end();
    }
  });
}

export async function startServers() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivcgi-js-test.'));
  fs.chmodSync(dir, 0o755); // a server that runs as "nobody" reaches its files
  const lighttpdDir = path.join(dir, 'lighttpd');
  const started = spawnSync(env('KIVCGI_SERVER'), ['start', lighttpdDir,
    `device=${env('KIVCGI_DEVICE_CGI')}`, `broken=${env('KIVCGI_BROKEN_CGI')}`], { encoding: 'utf8' });
  if (started.status !== 0) throw new Error(`lighttpd did not start: ${started.stderr}`);
  const info = Object.fromEntries(started.stdout.split('\n').filter((l) => l.includes('='))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  const servers = { dir, lighttpdPid: Number(info.PID), lighttpdUrl: info.URL, pids: [] };
  // What has started is stopped again when a later start fails: the caller gets no servers
  // to stop then.
  try {
    await startTheRest(servers, info);
  } catch (error) {
    await stopServers(servers);
    throw error;
  }
  return servers;
}

async function startTheRest(servers, info) {
  const nginxDir = path.join(servers.dir, 'nginx');
  fs.mkdirSync(path.join(nginxDir, 'tmp'), { recursive: true });
  fs.chmodSync(nginxDir, 0o755);
  fs.writeFileSync(path.join(nginxDir, 'htpasswd'), `${USER}:{PLAIN}${PASSWORD}\n`, { mode: 0o644 });
  for (let attempt = 0; ; attempt++) { // bounded: a free port may be taken before nginx binds it
    const port = await freePort();
    fs.writeFileSync(path.join(nginxDir, 'nginx.conf'), nginxConf(nginxDir, port, info.PORT));
    const nginx = spawn(env('KIVCGI_NGINX'), ['-p', nginxDir, '-c', path.join(nginxDir, 'nginx.conf'),
      '-e', path.join(nginxDir, 'error.log'), '-g', 'daemon off;'], { stdio: 'ignore' });
    let up = false;
    for (let i = 0; i < 100 && !up && nginx.exitCode === null; i++) {
      up = await accepts(port);
      if (!up) await sleep(50);
    }
    if (up) {
      servers.nginxPid = nginx.pid;
      servers.url = `http://127.0.0.1:${port}`;
      break;
    }
    await stopPid(nginx.pid);
    if (attempt >= 5) {
      const log = fs.readFileSync(path.join(nginxDir, 'error.log'), 'utf8');
      throw new Error(`nginx did not start: ${log}`);
    }
  }

  servers.fake = http.createServer(fakeHandler);
  servers.fake.keepAliveTimeout = 100;
  await new Promise((resolve) => servers.fake.listen(0, '127.0.0.1', resolve));
  servers.fakeUrl = `http://127.0.0.1:${servers.fake.address().port}`;
  // A listener that accepts connections and never says a word.
  servers.muteSockets = [];
  servers.mute = net.createServer((socket) => servers.muteSockets.push(socket));
  await new Promise((resolve) => servers.mute.listen(0, '127.0.0.1', resolve));
  servers.muteUrl = `http://127.0.0.1:${servers.mute.address().port}/api/device`;
  servers.settingsFile = path.join(servers.dir, 'lighttpd', 'state', 'settings.json');
}

export async function stopServers(servers) {
  if (!servers) return;
  if (servers.fake) {
    servers.fake.closeAllConnections();
    await new Promise((resolve) => servers.fake.close(resolve));
  }
  if (servers.mute) {
    for (const socket of servers.muteSockets) socket.destroy();
    await new Promise((resolve) => servers.mute.close(resolve));
  }
  if (servers.nginxPid) await stopPid(servers.nginxPid);
  if (servers.lighttpdPid) await stopPid(servers.lighttpdPid);
  // What the CGI programs wrote to standard error (a sanitizer's report, say), read once the
  // server has stopped: there must be nothing.
  const stderrLog = path.join(servers.dir, 'lighttpd', 'log', 'cgi-stderr.log');
  const written = fs.existsSync(stderrLog) ? fs.readFileSync(stderrLog, 'utf8') : '';
  fs.rmSync(servers.dir, { recursive: true, force: true });
  if (written) throw new Error(`the CGI programs wrote to standard error:\n${written}`);
}
