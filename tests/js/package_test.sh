#!/usr/bin/env bash
# `npm pack` of the client gives a package that installs into a fresh project without any
# other package, holds exactly the module, its declarations and its README, and is used from
# there by its package name: as an ES module with its named exports, through package.json's
# "types" and "exports" entries, and against the example service behind lighttpd (started by
# examples/lighttpd/server on 127.0.0.1, stopped by its PID). Offline: the install reads only
# the tarball.
# Usage: package_test.sh CLIENT_DIR   (environment: KIVCGI_SERVER, KIVCGI_DEVICE_CGI)
set -euo pipefail
client=$(cd "$1" && pwd)
node=${KIVCGI_NODE:-node}
npm=${KIVCGI_NPM:-npm}
work=$(mktemp -d "${TMPDIR:-/tmp}/kivcgi-js-package.XXXXXX")
server_dir=$work/server
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    [ ! -f "$server_dir/server.env" ] || "$KIVCGI_SERVER" stop "$server_dir" || true
    rm -rf "$work"
}
trap cleanup EXIT
export npm_config_cache=$work/npm-cache npm_config_update_notifier=false npm_config_fund=false \
    npm_config_audit=false npm_config_offline=true

fail() { echo "FAIL: $*" >&2; exit 1; }

cd "$work"
tarball=$("$npm" pack --silent --pack-destination "$work" "$client" | tail -n 1)
[ -f "$work/$tarball" ] || fail "npm pack made no tarball (said: $tarball)"
listed=$(tar -tzf "$work/$tarball" | sort | tr '\n' ' ')
[ "$listed" = "package/README.md package/index.d.ts package/index.js package/package.json " ] ||
    fail "the package holds: $listed"

mkdir app && cd app
printf '{"name": "app", "version": "0.0.0", "private": true, "type": "module"}\n' >package.json
"$npm" install --silent --no-package-lock "$work/$tarball" || fail "npm install of the tarball"
for installed in node_modules/*; do
    [ "$installed" = node_modules/kivcgijson-client ] || fail "the install pulled in $installed"
done

cat >smoke.mjs <<'JS'
import assert from 'node:assert/strict';
import connect, * as kiv from 'kivcgijson-client';
import { createRequire } from 'node:module';

assert.equal(typeof connect, 'function');
assert.equal(kiv.connect, connect);
assert.equal(kiv.ACCESS_FORBIDDEN, 2001);
assert.equal(kiv.ErrorCode.METHOD_NOT_SUPPORTED, 2004);
for (const name of ['ClientError', 'ApiError', 'ServerFailureError', 'HttpError', 'ReplyError',
                    'TimeoutError', 'NetworkError', 'VersionError'])
  assert.equal(typeof kiv[name], 'function', name);
await assert.rejects(connect('http://127.0.0.1:9/x', { majors: [] }), TypeError);

const require = createRequire(import.meta.url);
const manifest = require('kivcgijson-client/package.json');
assert.equal(manifest.types, './index.d.ts');
assert.deepEqual(Object.keys(manifest.dependencies || {}), []);
const fs = await import('node:fs');
const types = fs.readFileSync(new URL('./node_modules/kivcgijson-client/index.d.ts', import.meta.url), 'utf8');
assert.match(types, /export declare function connect\(/);

const client = await connect(process.env.DEVICE_URL, { majors: [1, 2] });
assert.equal(client.apiVersion, '2.0');
assert.equal((await client.call('getDeviceInfo')).firmware.version, '3.4.1');
const error = await client.call('getSettings').catch((e) => e);
assert.ok(error instanceof kiv.ApiError && error.code === kiv.ACCESS_FORBIDDEN, String(error));
console.log('the installed package works');
JS
chmod 0755 "$work"
"$KIVCGI_SERVER" start "$server_dir" device="$KIVCGI_DEVICE_CGI" >/dev/null
# shellcheck source=/dev/null
. "$server_dir/server.env"
DEVICE_URL=$URL/api/device "$node" smoke.mjs
