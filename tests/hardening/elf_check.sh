#!/usr/bin/env bash
# The hardening of shipped ELF files, as the loader and the kernel see it: a RELRO segment,
# every symbol bound at load time (BIND_NOW, when the file is linked dynamically at all), and
# a stack that is not executable; the objects inside a static archive each declare a
# non-executable stack, so that a program linked with them keeps one.
#   elf_check.sh installed BUILD_DIR WORK_DIR CMAKE   what `cmake --install` puts in a prefix
#   elf_check.sh files FILE...                        the given files
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

failures=0
complain() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# check_elf FILE: one executable or shared object.
check_elf() {
    local file=$1 segments dynamic
    segments=$(readelf -lW "$file")
    dynamic=$(readelf -dW "$file")
    grep -qE '^ +GNU_RELRO ' <<<"$segments" || complain "$file: no RELRO segment"
    if ! grep -qE '^ +GNU_STACK ' <<<"$segments"; then
        complain "$file: no GNU_STACK segment (the stack would be executable)"
    elif grep -E '^ +GNU_STACK ' <<<"$segments" | grep -qE ' RWE '; then
        complain "$file: executable stack"
    fi
    if grep -q 'There is no dynamic section' <<<"$dynamic"; then
        return 0 # statically linked: nothing is bound at run time
    fi
    grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW|\(BIND_NOW\)' <<<"$dynamic" ||
        complain "$file: not BIND_NOW (lazy binding leaves the GOT writable)"
}

# check_archive FILE: every member declares a non-executable stack.
check_archive() {
    local file=$1 tmp member note
    tmp=$(mktemp -d)
    (cd "$tmp" && ar x "$file")
    for member in "$tmp"/*; do
        # the note's line alone: grep -q on the whole listing would end readelf early, and
        # pipefail would take that for a failure
        note=$(readelf -SW "$member" | grep '\.note\.GNU-stack' || true)
        if [ -z "$note" ]; then
            complain "$file($(basename "$member")): no .note.GNU-stack section"
        elif grep -qE ' [A-Z]*X[A-Z]* ' <<<"$note"; then
            complain "$file($(basename "$member")): asks for an executable stack"
        fi
    done
    rm -rf "$tmp"
}

# check FILE...: each ELF file or archive among them; the count of what was checked.
check() {
    local file checked=0
    for file in "$@"; do
        if [ ! -f "$file" ] || [ -L "$file" ]; then continue; fi
        case $(head -c 8 "$file" | od -An -c | tr -d ' ') in
        177ELF*) check_elf "$file" ;;
        '!<arch>\n') check_archive "$file" ;;
        *) continue ;;
        esac
        echo "checked: $file"
        checked=$((checked + 1))
    done
    [ "$checked" -gt 0 ] || fail "no ELF file among $*"
}

case $1 in
installed)
    build=$2 work=$3 cmake=$4
    rm -rf "$work"
    mkdir -p "$work"
    "$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" ||
        fail "cmake --install failed: $(cat "$work/install.log")"
    mapfile -t files < <(find "$work/prefix" -type f | sort)
    check "${files[@]}"
    ;;
files)
    shift
    check "$@"
    ;;
*) fail "unknown check $1" ;;
esac
[ "$failures" -eq 0 ] || fail "$failures finding(s)"
echo "ok"
