#!/usr/bin/env bash
# End-to-end test with curl: the device-settings example (C and C++ builds) and the broken
# test service behind a real lighttpd, checked as an HTTP client sees them: status line,
# Content-Type and the exact body bytes.
#
# Two servers: "plain" runs the programs as the server's user (access level 0), "operator"
# runs them with a user database (nss_wrapper) in which that user is listed in the group
# "operator". Both bind 127.0.0.1 on a free port and are stopped by their PIDs on exit.
#
# Environment (set by CTest): KIVCGI_SERVER (examples/lighttpd/server), KIVCGI_DEVICE_CGI,
# KIVCGI_DEVICE_CXX_CGI, KIVCGI_BROKEN_CGI, KIVCGI_NSS_WRAPPER (libnss_wrapper.so), and
# optionally KIVCGI_SERVER_KIND: "cgi" (the default, mod_cgi) or "fastcgi" (mod_fastcgi; the
# program variables then name the FastCGI builds, and KIVCGI_NSS_EARLY the library preloaded
# after nss_wrapper). The checks are the same for both.
set -uo pipefail

for var in KIVCGI_SERVER KIVCGI_DEVICE_CGI KIVCGI_DEVICE_CXX_CGI KIVCGI_BROKEN_CGI \
    KIVCGI_NSS_WRAPPER; do
    if [ -z "${!var:-}" ]; then
        echo "FATAL: $var is not set" >&2
        exit 1
    fi
done
[ -r "$KIVCGI_NSS_WRAPPER" ] || { echo "FATAL: no nss_wrapper at '$KIVCGI_NSS_WRAPPER' (Debian libnss-wrapper)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kivcgi-e2e-curl.XXXXXX")
plain=$work/plain
operator=$work/operator
fixtures=$work/fixtures
cleanup() {
    "$KIVCGI_SERVER" stop "$plain"
    "$KIVCGI_SERVER" stop "$operator"
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$plain" "$operator" "$fixtures"
chmod 0755 "$work" "$fixtures"

programs=(device="$KIVCGI_DEVICE_CGI" device-cxx="$KIVCGI_DEVICE_CXX_CGI" broken="$KIVCGI_BROKEN_CGI")
preload=$KIVCGI_NSS_WRAPPER
case ${KIVCGI_SERVER_KIND:-cgi} in
cgi) ;;
fastcgi)
    programs+=(--fastcgi)
    # nss_wrapper must read its settings when the program starts (tests/e2e-fcgi/nss_early.c).
    [ -n "${KIVCGI_NSS_EARLY:-}" ] || { echo "FATAL: KIVCGI_NSS_EARLY is not set" >&2; exit 1; }
    preload+=:$KIVCGI_NSS_EARLY
    ;;
*) echo "FATAL: KIVCGI_SERVER_KIND must be cgi or fastcgi" >&2; exit 1 ;;
esac
# The user database of the operator server, written before it starts (a FastCGI program reads
# it as soon as it is spawned): each user its CGI programs may run as ("nobody" when root
# starts the server, or root itself; else the user who starts it) is listed in "operator".
candidates=$(id -u)
[ "$(id -u)" -eq 0 ] && id -u nobody >/dev/null 2>&1 && candidates+=" $(id -u nobody)"
: >"$fixtures/passwd"
members=""
n=0
for uid in $candidates; do
    printf 'deviceop%s:x:%s:%s:Device operator:/nonexistent:/usr/sbin/nologin\n' "$n" "$uid" "$uid" >>"$fixtures/passwd"
    members+="${members:+,}deviceop$n"
    n=$((n + 1))
done
printf 'admin:x:2000:\noperator:x:2001:%s\nviewer:x:2002:\n' "$members" >"$fixtures/group"
chmod 0644 "$fixtures/passwd" "$fixtures/group"

"$KIVCGI_SERVER" start "$plain" "${programs[@]}" >/dev/null || exit 1
"$KIVCGI_SERVER" start "$operator" "${programs[@]}" \
    --env "LD_PRELOAD=$preload" \
    --env "NSS_WRAPPER_PASSWD=$fixtures/passwd" \
    --env "NSS_WRAPPER_GROUP=$fixtures/group" \
    --env "ASAN_OPTIONS=verify_asan_link_order=0" >/dev/null || exit 1
plain_url=$(sed -n 's/^URL=//p' "$plain/server.env")
operator_url=$(sed -n 's/^URL=//p' "$operator/server.env")
cgi_uid=$(sed -n 's/^CGI_UID=//p' "$operator/server.env")
case " $candidates " in
*" $cgi_uid "*) ;;
*) echo "FATAL: the operator server runs its programs as uid $cgi_uid, which its user database does not list" >&2; exit 1 ;;
esac

failures=0
checks=0

# Shows bytes with CR and LF visible.
visible() { sed -z -e 's/\r/\\r/g' -e 's/\n/\\n/g'; }

# expect NAME URL METHOD BODY STATUS CONTENT_TYPE EXPECTED_BODY
#   METHOD POST sends BODY as the request body; GET sends none. CONTENT_TYPE "-" means that
#   the reply must have no Content-Type header. EXPECTED_BODY is compared byte for byte.
expect() {
    local name=$1 url=$2 method=$3 body=$4 status=$5 content_type=$6 expected=$7
    local headers=$work/headers body_file=$work/body args=()
    checks=$((checks + 1))
    if [ "$method" = POST ]; then
        args=(-H 'Content-Type: application/json' --data-binary "$body")
    fi
    rm -f "$headers" "$body_file"
    if ! curl --noproxy '*' -sS -o "$body_file" -D "$headers" "${args[@]}" "$url"; then
        echo "FAIL $name: curl failed"
        failures=$((failures + 1))
        return
    fi
    local problems=()
    local status_line
    status_line=$(head -n 1 "$headers" | tr -d '\r')
    [ "$status_line" = "HTTP/1.1 $status" ] || problems+=("status line '$status_line', expected 'HTTP/1.1 $status'")
    local types
    types=$(grep -i '^content-type:' "$headers" | tr -d '\r')
    if [ "$content_type" = - ]; then
        [ -z "$types" ] || problems+=("unexpected header '$types'")
    else
        [ "$types" = "Content-Type: $content_type" ] || problems+=("Content-Type header '$types', expected 'Content-Type: $content_type'")
    fi
    # The CGI "Status:" header becomes the status line and is not passed on.
    ! grep -qi '^status:' "$headers" || problems+=("a Status header reached the client")
    if ! cmp -s "$body_file" <(printf '%s' "$expected"); then
        problems+=("body differs:
  got:      $(visible <"$body_file")
  expected: $(printf '%s' "$expected" | visible)")
    fi
    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok   $name"
    else
        echo "FAIL $name"
        printf '  %s\n' "${problems[@]}"
        failures=$((failures + 1))
    fi
}

crlf=$'\r\n'
json=application/json

for program in device device-cxx; do
    plain_api=$plain_url/api/$program
    operator_api=$operator_url/api/$program

    expect "$program: the getSupportedVersions exchange" "$plain_api" POST \
        '{"apiVersion": "2.0", "context": "abc", "method": "getSupportedVersions"}' \
        "200 OK" $json \
        '{"apiVersion": "2.0", "context": "abc", "method": "getSupportedVersions", "data": {"apiVersions": ["1.3", "2.0"]}}'"$crlf"

    expect "$program: a batch of a good and a mistyped envelope" "$plain_api" POST \
        '[{"method": "getSupportedVersions"}, {"method": 5}]' \
        "200 OK" $json \
        '[{"apiVersion": "2.0", "method": "getSupportedVersions", "data": {"apiVersions": ["1.3", "2.0"]}}, {"apiVersion": "2.0", "method": "unknown", "error": {"code": 4002, "message": "The type of a provided JSON parameter was incorrect."}}]'"$crlf"

    expect "$program: GET is answered with 2002 in a 200 reply" "$plain_api" GET "" \
        "200 OK" $json \
        '{"apiVersion": "2.0", "method": "unknown", "error": {"code": 2002, "message": "HTTP request type not supported. Only POST supported."}}'"$crlf"

    expect "$program: getDeviceInfo 1.x, asked as 1.0, answered under 1.3" "$plain_api" POST \
        '{"apiVersion": "1.0", "method": "getDeviceInfo"}' \
        "200 OK" $json \
        '{"apiVersion": "1.3", "method": "getDeviceInfo", "data": {"model": "KV-200", "serialNumber": "KV200-0042-7781", "firmwareVersion": "3.4.1"}}'"$crlf"

    expect "$program: getDeviceInfo 2.x" "$plain_api" POST \
        '{"apiVersion": "2.0", "method": "getDeviceInfo"}' \
        "200 OK" $json \
        '{"apiVersion": "2.0", "method": "getDeviceInfo", "data": {"model": "KV-200", "serialNumber": "KV200-0042-7781", "firmware": {"version": "3.4.1", "build": 1187}, "interfaces": ["eth0", "wlan0"]}}'"$crlf"

    expect "$program: setSettings is refused below operator (2001)" "$plain_api" POST \
        '{"apiVersion": "1.3", "context": "c1", "method": "setSettings", "params": {"ledBrightness": 20}}' \
        "200 OK" $json \
        '{"apiVersion": "1.3", "context": "c1", "method": "setSettings", "error": {"code": 2001, "message": "Access forbidden."}}'"$crlf"

    expect "$program: an operator's out-of-range ledBrightness is a bad parameter (1000)" "$operator_api" POST \
        '{"apiVersion": "2.0", "context": "c2", "method": "setSettings", "params": {"ledBrightness": 101}}' \
        "200 OK" $json \
        '{"apiVersion": "2.0", "context": "c2", "method": "setSettings", "error": {"code": 1000, "message": "Invalid parameter value."}}'"$crlf"
done

expect "broken: a handler failing without an error object gives a bare HTTP 500" \
    "$plain_url/api/broken" POST '{"apiVersion": "1.0", "method": "failWithoutError"}' \
    "500 Internal Server Error" - ""

# Once the servers have stopped, every line the CGI programs wrote to standard error is in
# their logs: a sanitizer report, say. There must be none.
"$KIVCGI_SERVER" stop "$plain"
"$KIVCGI_SERVER" stop "$operator"
for log in "$plain/log/cgi-stderr.log" "$operator/log/cgi-stderr.log"; do
    checks=$((checks + 1))
    if [ -s "$log" ]; then
        echo "FAIL the CGI programs wrote to standard error ($log):"
        sed 's/^/  /' "$log"
        failures=$((failures + 1))
    else
        echo "ok   nothing on the CGI programs' standard error ($log)"
    fi
done

echo "$((checks - failures)) of $checks checks passed"
[ "$failures" -eq 0 ]
