# shellcheck shell=bash disable=SC2154 # work, version, cc, cmake, here: set by the sourcing script
# Shared by the installation tests: the CGI program they build and the exchanges they run.
#
# The program is the example of kivcgi_handle_request(3), taken from the manual page, so
# the documented example is built and run exactly as a reader would.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# extract_example MANPAGE OUT: the first code block (.EX to .EE) of the EXAMPLES section,
# with the roff escapes that the example uses turned back into C.
extract_example() {
    awk '/^\.SH EXAMPLES/ { inside = 1 }
         inside && /^\.EX/ { code = 1; next }
         code && /^\.EE/ { exit }
         code { print }' "$1" |
        sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\&//g' -e 's/\\e/\\/g' >"$2"
    grep -q 'kivcgi_handle_request' "$2" || fail "no example program found in $1"
}

# show FILE: the bytes of a reply, with CR and LF made visible.
show() {
    sed -e 's/\r/\\r/g' -e 's/$/\\n/' "$1" | tr -d '\n'
    echo
}

# run_case PROGRAM NAME REQUEST_METHOD BODY JSON: runs the CGI program on one request in a
# clean environment and compares its whole standard output with the 200 reply carrying JSON,
# and its exit status with 0.
run_case() {
    local program=$1 name=$2 method=$3 body=$4 json=$5
    local out=$work/$name.out expected=$work/$name.expected status=0
    printf 'Status: 200 OK\r\nContent-Type: application/json\r\n\r\n%s\r\n' "$json" >"$expected"
    local run=()
    [ -z "${in_files_only_namespace:-}" ] || run=(files_only_namespace)
    printf '%s' "$body" |
        "${run[@]}" env -i ${ASAN_OPTIONS:+"ASAN_OPTIONS=$ASAN_OPTIONS"} \
            ${UBSAN_OPTIONS:+"UBSAN_OPTIONS=$UBSAN_OPTIONS"} \
            REQUEST_METHOD="$method" CONTENT_LENGTH="${#body}" "${emulator[@]}" "$program" >"$out" ||
        status=$?
    if ! cmp -s "$expected" "$out"; then
        echo "FAIL: $name: reply differs" >&2
        echo "  expected: $(show "$expected")" >&2
        echo "  actual:   $(show "$out")" >&2
        failures=$((failures + 1))
    elif [ "$status" -ne 0 ]; then
        echo "FAIL: $name: exit status $status, expected 0" >&2
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

# run_exchanges PROGRAM: the documented exchanges of the example service.
run_exchanges() {
    local program=$1
    failures=0
    run_case "$program" supported_versions POST \
        '{"apiVersion": "2.1", "context": "abc", "method": "getSupportedVersions"}' \
        '{"apiVersion": "2.1", "context": "abc", "method": "getSupportedVersions", "data": {"apiVersions": ["1.0", "2.1"]}}'
    run_case "$program" handler_data POST \
        '{"apiVersion": "2.0", "method": "greet", "params": {"name": "Ann"}}' \
        '{"apiVersion": "2.1", "method": "greet", "data": {"hello": "Ann"}}'
    run_case "$program" handler_error POST \
        '{"apiVersion": "2.0", "method": "greet", "params": {}}' \
        '{"apiVersion": "2.1", "method": "greet", "error": {"code": 4001, "message": "Mandatory input parameter was not found in the input."}}'
    run_case "$program" no_impl_for_major POST \
        '{"apiVersion": "1.0", "method": "greet", "params": {"name": "Ann"}}' \
        '{"apiVersion": "1.0", "method": "greet", "error": {"code": 8000, "message": "Internal error, could not complete request."}}'
    run_case "$program" get_refused GET '' \
        '{"apiVersion": "2.1", "method": "unknown", "error": {"code": 2002, "message": "HTTP request type not supported. Only POST supported."}}'
    [ "$failures" -eq 0 ] || fail "$failures exchange(s) failed"
}

# The build's target: KIVCGI_PKG_CONFIG is its pkg-config, KIVCGI_EMULATOR the command that
# runs its programs on this machine (empty for a native build), KIVCGI_CMAKE_TARGET_ARGS the
# arguments that tell a CMake project about it (toolchain file, sysroot, pkg-config).
pkg_config=${KIVCGI_PKG_CONFIG:-pkg-config}
read -r -a emulator <<<"${KIVCGI_EMULATOR:-}"
read -r -a cmake_target_args <<<"${KIVCGI_CMAKE_TARGET_ARGS:-}"

# loaded_libraries PROGRAM: "name => path" for each library the program loads, as its own
# dynamic loader lists them (what ldd shows; ldd knows only the loaders of this machine).
loaded_libraries() {
    local interp
    interp=$(readelf -l "$1" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
    [ -n "$interp" ] || fail "$1 names no program interpreter"
    env -u LD_LIBRARY_PATH -u LD_PRELOAD "${emulator[@]}" "$interp" --list "$1"
}

# check_loaded PROGRAM DIR LIB...: each library resolves to a file inside DIR.
check_loaded() {
    local program=$1 dir=$2 lib path
    shift 2
    dir=$(realpath "$dir")
    for lib in "$@"; do
        path=$(loaded_libraries "$program" | awk -v lib="$lib" '$1 == lib { print $3 }')
        [ -n "$path" ] || fail "$program does not load $lib"
        path=$(realpath "$path")
        case $path in
        "$dir"/*) ;;
        *) fail "$program loads $lib from $path, not from $dir" ;;
        esac
    done
}

# build_with_pkg_config LIBDIR OUT: builds $work/greet.c as C99 with the flags of the
# kivcgijson.pc under LIBDIR/pkgconfig, which must carry the Jansson and GLib flags too.
build_with_pkg_config() {
    local libdir=$1 out=$2 flags module flag
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    [ "$("$pkg_config" --modversion kivcgijson)" = "$version" ] ||
        fail "pkg-config reports version $("$pkg_config" --modversion kivcgijson), not $version"
    [ "$(realpath "$("$pkg_config" --variable=libdir kivcgijson)")" = "$(realpath "$libdir")" ] ||
        fail "pkg-config libdir $("$pkg_config" --variable=libdir kivcgijson) is not $libdir"
    flags=$("$pkg_config" --cflags --libs kivcgijson)
    for module in jansson glib-2.0; do
        for flag in $("$pkg_config" --cflags --libs "$module"); do
            case " $flags " in
            *" $flag "*) ;;
            *) fail "kivcgijson.pc lacks $flag of $module" ;;
            esac
        done
    done
    # shellcheck disable=SC2086
    "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$out" "$work/greet.c" $flags \
        -Wl,-rpath,"$("$pkg_config" --variable=libdir kivcgijson)" ||
        fail "the example does not build with the pkg-config flags $flags"
}

# A fully static glibc program cannot load the modules that nsswitch.conf may name (Debian's
# lists systemd): it runs with an nsswitch.conf that reads files only, bind-mounted over
# /etc/nsswitch.conf in a private mount namespace.
files_only_namespace_usable() {
    [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null
}

# files_only_namespace COMMAND...: COMMAND in a private mount namespace whose nsswitch.conf
# reads the passwd and group files only.
files_only_namespace() {
    printf 'passwd: files\ngroup: files\nshadow: files\n' >"$work/nsswitch.conf"
    # shellcheck disable=SC2016 # the inner shell expands it
    unshare -m sh -c 'mount --bind "$0" /etc/nsswitch.conf && exec "$@"' \
        "$work/nsswitch.conf" "$@"
}

# build_static_with_pkg_config LIBDIR OUT: builds $work/greet.c fully static (-static) with
# the flags of pkg-config --static for the kivcgijson.pc under LIBDIR/pkgconfig.
build_static_with_pkg_config() {
    local libdir=$1 out=$2 flags
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    flags=$("$pkg_config" --static --cflags --libs kivcgijson)
    case " $flags " in
    *" -lkivlog "* | *" -lkivlog"*) ;;
    *) [ -e "$libdir/libkivlog.a" ] && fail "pkg-config --static gives no -lkivlog: $flags" ;;
    esac
    # glibc warns that getpwuid needs its own shared libraries at run time: that is the
    # nsswitch caveat above, not an error.
    # shellcheck disable=SC2086
    "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -static -o "$out" "$work/greet.c" $flags \
        >"$work/link.log" 2>&1 ||
        fail "the example does not link statically with $flags: $(cat "$work/link.log")"
    [[ $(readelf -lW "$out") == *INTERP* ]] && fail "$out is not statically linked"
    return 0
}

# build_with_cmake PREFIX LIBDIR OUT [TARGET]: builds $work/greet.c in a consumer project that
# uses find_package(kivcgijson) and TARGET (default kivcgijson::kivcgijson), and must find
# them under LIBDIR.
build_with_cmake() {
    local prefix=$1 libdir=$2 out=$3 target=${4:-kivcgijson::kivcgijson}
    "$cmake" -S "$here/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" \
        -DKIVCGI_LINK_TARGET="$target" "${cmake_target_args[@]}" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        -DKIVCGI_EXAMPLE_SOURCE="$work/greet.c" -DKIVCGI_EXPECTED_VERSION="$version" \
        -DKIVCGI_EXPECTED_DIR="$libdir/cmake/kivcgijson" >"$work/consumer.log" 2>&1 ||
        fail "the consumer project does not configure: $(cat "$work/consumer.log")"
    "$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
        fail "the consumer project does not build: $(cat "$work/consumer.log")"
    cp "$work/consumer/greet.cgi" "$out"
}
