#!/usr/bin/env bash
# Checks of the built shared library as the dynamic linker and a CGI program see it.
#   abi_check.sh needed LIBRARY SANITIZE [LIB_REGEX...]
#                                            NEEDED is libc (and the loader, where the
#                                            stack guard is), Jansson, GLib, kivlog and the
#                                            named libraries only
#   abi_check.sh soname LIBRARY SONAME
#   abi_check.sh exports LIBRARY TABLE_SIZE  exactly the three names, in version KIVCGIJSON_1
#   abi_check.sh no_cxx_runtime LIBRARY      no reference into the C++ runtime
#   abi_check.sh archive ARCHIVE NAME...     the static archive defines exactly NAME... as
#                                            global symbols, and refers to no C++ runtime
#   abi_check.sh exchange PROGRAM            a CGI program answers the sample requests
#   abi_check.sh clash_source OUT NM OBJECT...
#                                            writes a C file that defines every global name of
#                                            the library's objects but the public ones
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

check=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
case $check in
needed)
    library=$1 sanitize=$2
    shift 2
    required=('libc\.so\.6' 'libjansson\.so\.4' 'libglib-2\.0\.so\.0' 'libkivlog\.so\.[0-9]+' "$@")
    # The stack protector's guard lives in the dynamic loader on some targets (arm64).
    allowed=('ld-linux[-a-z0-9_]*\.so\.[0-9]+')
    if [ -n "$sanitize" ]; then
        allowed+=('libasan\.so\.[0-9]+' 'libubsan\.so\.[0-9]+')
    fi
    mapfile -t needed < <(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    echo "NEEDED: ${needed[*]}"
    for pattern in "${required[@]}"; do
        count=$(printf '%s\n' "${needed[@]}" | grep -cE "^$pattern$" || true)
        [ "$count" -eq 1 ] || fail "NEEDED holds $count entries matching $pattern, expected 1"
    done
    for lib in "${needed[@]}"; do
        known=no
        for pattern in "${required[@]}" "${allowed[@]}"; do
            [[ $lib =~ ^$pattern$ ]] && known=yes
        done
        [ "$known" = yes ] || fail "unexpected NEEDED entry $lib"
    done
    ;;
soname)
    library=$1 expected=$2
    soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "$expected" ] || fail "SONAME is '$soname', expected '$expected'"
    ;;
exports)
    library=$1 table_size=$2
    nm -D --defined-only --with-symbol-versions -S "$library" >"$tmp/exports.txt"
    cat "$tmp/exports.txt"
    # name, type and version of every defined dynamic symbol, sorted by name
    actual=$(awk 'NF == 3 { print $3, $2 } NF == 4 { print $4, $3 }' "$tmp/exports.txt" | sort)
    expected=$(printf '%s\n' 'KIVCGIJSON_1 A' 'KIVCGI_PREDEF_ERR_MSG@@KIVCGIJSON_1 D' \
        'kivcgi_create_error@@KIVCGIJSON_1 T' 'kivcgi_handle_request@@KIVCGIJSON_1 T' | sort)
    # the table may sit in read-only data when it needs no relocation
    # shellcheck disable=SC2001 # a line of the list, anchored at both ends
    actual=$(sed 's/^\(KIVCGI_PREDEF_ERR_MSG@@KIVCGIJSON_1\) R$/\1 D/' <<<"$actual")
    [ "$actual" = "$expected" ] ||
        fail "exported symbols differ"$'\n'"expected:"$'\n'"$expected"$'\n'"actual:"$'\n'"$actual"
    # programs copy the table in (copy relocation): its size is fixed for this SONAME
    size=$(awk '$4 ~ /^KIVCGI_PREDEF_ERR_MSG@/ { print $2 }' "$tmp/exports.txt")
    [ $((16#$size)) -eq "$table_size" ] ||
        fail "KIVCGI_PREDEF_ERR_MSG is $((16#$size)) bytes, expected $table_size"
    ;;
no_cxx_runtime)
    library=$1
    nm -D --undefined-only --with-symbol-versions -C "$library" >"$tmp/imports.txt"
    # __cxa_finalize (referred to by crtbegin in every shared object), __cxa_atexit and
    # __cxa_thread_atexit_impl belong to glibc; anything else of these families comes
    # from the C++ runtime.
    bad=$(grep -E 'std::|operator new|operator delete|__cxa|__gxx|__cxxabiv1|_Unwind' "$tmp/imports.txt" |
        grep -vE '__cxa_(finalize|atexit|thread_atexit_impl)(@GLIBC_|$)' || true)
    [ -z "$bad" ] || fail "references into the C++ runtime:"$'\n'"$bad"
    ;;
archive)
    archive=$1
    shift
    # "name type" of every global symbol the archive defines; the table may sit in read-only
    # data when it needs no relocation
    nm -g --defined-only "$archive" >"$tmp/globals.txt"
    cat "$tmp/globals.txt"
    actual=$(awk 'NF == 3 { print $3, $2 }' "$tmp/globals.txt" | sed 's/ R$/ D/' | sort)
    expected=$(printf '%s\n' "$@" | sort)
    [ "$actual" = "$expected" ] ||
        fail "global names of $archive differ"$'\n'"expected:"$'\n'"$expected"$'\n'"actual:"$'\n'"$actual"
    nm --undefined-only -C "$archive" >"$tmp/imports.txt"
    bad=$(grep -E 'std::|operator new|operator delete|__cxa|__gxx|__cxxabiv1|_Unwind' "$tmp/imports.txt" || true)
    [ -z "$bad" ] || fail "references into the C++ runtime:"$'\n'"$bad"
    ;;
clash_source)
    out=$1 nm=$2
    shift 2
    # A program's own definitions of the library's internal names (functions, whatever the
    # library made of the name): linked with an archive that left any of them global, the
    # link fails with a multiple definition.
    "$nm" -g --defined-only "$@" | awk '
        NF == 3 && $2 ~ /^[TDBR]$/ && $3 !~ /^(kivcgi_handle_request|kivcgi_create_error|KIVCGI_PREDEF_ERR_MSG)$/ {
            n++
            printf "void kivcgi_clash_%d(void) __asm__(\"%s\");\n", n, $3
            printf "void kivcgi_clash_%d(void) {}\n", n
        }
        END { if (n == 0) exit 1 }' >"$out.tmp" || fail "no internal global names in $*"
    mv "$out.tmp" "$out"
    echo "ok: $(grep -c __asm__ "$out") names"
    exit 0
    ;;
exchange)
    program=$1
    failures=0
    # run_case NAME BODY JSON: the whole reply to a POST of BODY must be the 200 reply of JSON
    run_case() {
        local name=$1 body=$2 json=$3 status=0
        printf 'Status: 200 OK\r\nContent-Type: application/json\r\n\r\n%s\r\n' "$json" >"$tmp/$name.expected"
        printf '%s' "$body" |
            env -i ${ASAN_OPTIONS:+"ASAN_OPTIONS=$ASAN_OPTIONS"} \
                ${UBSAN_OPTIONS:+"UBSAN_OPTIONS=$UBSAN_OPTIONS"} \
                REQUEST_METHOD=POST CONTENT_LENGTH="${#body}" "$program" >"$tmp/$name.out" || status=$?
        if ! cmp -s "$tmp/$name.expected" "$tmp/$name.out" || [ "$status" -ne 0 ]; then
            echo "FAIL: $name (exit status $status)" >&2
            echo "  expected: $(sed -e 's/\r/\\r/g' -e 's/$/\\n/' "$tmp/$name.expected" | tr -d '\n')" >&2
            echo "  actual:   $(sed -e 's/\r/\\r/g' -e 's/$/\\n/' "$tmp/$name.out" | tr -d '\n')" >&2
            failures=$((failures + 1))
        fi
    }
    run_case supported_versions \
        '{"apiVersion": "2.1", "context": "abc", "method": "getSupportedVersions"}' \
        '{"apiVersion": "2.1", "context": "abc", "method": "getSupportedVersions", "data": {"apiVersions": ["1.0", "2.1"]}}'
    run_case handler \
        '{"apiVersion": "1.0", "method": "echo", "params": [1, "two"]}' \
        '{"apiVersion": "1.0", "method": "echo", "data": [1, "two"]}'
    [ "$failures" -eq 0 ] || fail "$failures exchange(s) failed"
    ;;
*) fail "unknown check $check" ;;
esac
echo "ok: $check"
