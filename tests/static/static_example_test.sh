#!/usr/bin/env bash
# The example linked three ways (shared libraries, semi-static, fully static) answers every
# caller alike, with the access level of the caller's account. Each program runs as root in a
# private mount namespace (unshare -m) over the fixture passwd and group files and an
# nsswitch.conf that reads files only (the only setting in which a fully static glibc program
# can look accounts up), switched to the caller's uid with setpriv.
#   static_example_test.sh FIXTURES BUILD_DIR DYNAMIC SEMISTATIC STATIC
# BUILD_DIR: the build directory, whose libraries DYNAMIC loads. Exit status 77 (skipped)
# when not root or without unshare -m.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# KIVCGI_EMULATOR: the command that runs the target's programs here (empty for a native build)
read -r -a emulator <<<"${KIVCGI_EMULATOR:-}"

if [ "${1:-}" = --inside ]; then
    # In the namespace: the fixtures over the machine's databases, then one program per line
    # of the case file, as the case's user.
    shift
    fixtures=$1 work=$2
    mount --bind "$fixtures/passwd" /etc/passwd
    mount --bind "$fixtures/group" /etc/group
    mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf
    while IFS=$'\t' read -r program path user name body; do
        uid=$(id -u "$user") gid=$(id -g "$user")
        printf '%s' "$body" |
            setpriv --reuid="$uid" --regid="$gid" --clear-groups -- \
                env -i REQUEST_METHOD=POST CONTENT_LENGTH="${#body}" \
                DEVICE_SETTINGS_FILE="$work/no-settings.json" \
                "${emulator[@]}" "$path" >"$work/out/$program.$user.$name" ||
            echo "exit status $?" >>"$work/out/$program.$user.$name"
    done <"$work/cases.tsv"
    exit 0
fi

fixtures=$1 build_dir=$2 dynamic=$3 semistatic=$4 static=$5
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIP: needs root and a private mount namespace (unshare -m) for the fixture accounts"
    exit 77
fi
[[ $(readelf -lW "$static") == *INTERP* ]] && fail "$static is not statically linked"

work=$(mktemp -d /tmp/kivcgi-static-example.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir -m 0755 "$work/programs"
mkdir "$work/out"
# Somewhere every fixture user can reach, whatever the build directory's permissions: the
# programs and the build tree's libraries they load, in their layout below the build
# directory (the programs find the libraries through their relative run paths). CTest puts
# the tests' shared package on PYTHONPATH (KIVCGI_PYTHON_ENV).
declare -A path
mapfile -t copies < <(python3 -m kivtest.reachable "$build_dir" \
    "$work/programs" "$dynamic" "$semistatic" "$static")
[ ${#copies[@]} -eq 3 ] || fail "the programs were not copied"
path[dynamic]=${copies[0]} path[semistatic]=${copies[1]} path[static]=${copies[2]}
printf 'passwd: files\ngroup: files\nshadow: files\n' >"$work/nsswitch.conf"

versions='{"apiVersion": "2.0", "context": "v", "method": "getSupportedVersions"}'
get='{"apiVersion": "2.0", "method": "getSettings"}'
# Refused by level, or else refused by the handler: nothing is written.
set_bad='{"apiVersion": "2.0", "method": "setSettings", "params": {"ledBrightness": 300}}'
versions_reply='{"apiVersion": "2.0", "context": "v", "method": "getSupportedVersions", "data": {"apiVersions": ["1.3", "2.0"]}}'
get_reply='{"apiVersion": "2.0", "method": "getSettings", "data": {"hostname": "kv200", "ledBrightness": 80}}'
get_refused='{"apiVersion": "2.0", "method": "getSettings", "error": {"code": 2001, "message": "Access forbidden."}}'
set_invalid='{"apiVersion": "2.0", "method": "setSettings", "error": {"code": 1000, "message": "Invalid parameter value."}}'
set_refused='{"apiVersion": "2.0", "method": "setSettings", "error": {"code": 2001, "message": "Access forbidden."}}'

# user (level): expected replies to getSupportedVersions, getSettings (viewer and up) and
# setSettings (operator and up)
expectations=(
    "alice|$versions_reply|$get_reply|$set_invalid"    # in "admin": 4
    "oscar|$versions_reply|$get_reply|$set_invalid"    # in "operator": 3
    "vera|$versions_reply|$get_reply|$set_refused"     # in "viewer": 2
    "anonymous|$versions_reply|$get_refused|$set_refused" # the name "anonymous": 1
    "nemo|$versions_reply|$get_refused|$set_refused"   # in no role group: 0
)
: >"$work/cases.tsv"
for program in dynamic semistatic static; do
    for line in "${expectations[@]}"; do
        user=${line%%|*}
        p=${path[$program]}
        printf '%s\t%s\t%s\t%s\t%s\n' "$program" "$p" "$user" versions "$versions" \
            "$program" "$p" "$user" get "$get" "$program" "$p" "$user" set "$set_bad" \
            >>"$work/cases.tsv"
    done
done
unshare -m "$0" --inside "$fixtures" "$work"

failures=0
for program in dynamic semistatic static; do
    for line in "${expectations[@]}"; do
        IFS='|' read -r user expect_versions expect_get expect_set <<<"$line"
        for name in versions get set; do
            case $name in
            versions) json=$expect_versions ;;
            get) json=$expect_get ;;
            set) json=$expect_set ;;
            esac
            printf 'Status: 200 OK\r\nContent-Type: application/json\r\n\r\n%s\r\n' "$json" \
                >"$work/expected"
            actual=$work/out/$program.$user.$name
            if cmp -s "$work/expected" "$actual"; then
                echo "ok: $program as $user: $name"
            else
                echo "FAIL: $program as $user: $name" >&2
                echo "  expected: $(sed -e 's/\r/\\r/g' "$work/expected" | tr '\n' '|')" >&2
                echo "  actual:   $(sed -e 's/\r/\\r/g' "$actual" | tr '\n' '|')" >&2
                failures=$((failures + 1))
            fi
        done
    done
done
[ "$failures" -eq 0 ] || fail "$failures replies differ"
