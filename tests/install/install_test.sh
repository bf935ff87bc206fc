#!/usr/bin/env bash
# Installs a fresh copy of the build into a scratch prefix and moves the installed tree
# elsewhere (nothing may depend on the prefix given at install time), then builds the
# example CGI program against it and runs it on sample requests.
#   install_test.sh MODE BUILD_DIR WORK_DIR MAN_PAGE VERSION CMAKE CC
# MODE: pkg-config or cmake, the shared library; cmake-static, the archive through
# kivcgijson::kivcgijson-static (Jansson, GLib and libc stay shared); pkg-config-static, a
# fully static program (-static and pkg-config --static), run in a private mount namespace
# with a files-only nsswitch.conf (root only: exit status 77 otherwise).
set -euo pipefail
mode=$1 build=$2 work=$3 man_page=$4 version=$5 cmake=$6 cc=$7
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/stage" >"$work/install.log" ||
    fail "cmake --install failed: $(cat "$work/install.log")"
mv "$work/stage" "$work/prefix"
prefix=$work/prefix

# What every installation holds.
pc=$(find "$prefix" -name kivcgijson.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "kivcgijson.pc is not installed"
libdir=$(dirname "$(dirname "$pc")")
for file in include/kivcgijson.h share/man/man3/kivcgi_handle_request.3 \
    share/man/man3/kivcgi_create_error.3 share/man/man3/KIVCGI_PREDEF_ERR_MSG.3; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
for file in cmake/kivcgijson/kivcgijsonConfig.cmake cmake/kivcgijson/kivcgijsonConfigVersion.cmake \
    cmake/kivcgijson/kivcgijsonTargets.cmake libkivcgijson.a; do
    [ -f "$libdir/$file" ] || fail "$libdir/$file is not installed"
done
# KIVCGI_SHARED=OFF: a build without shared libraries (BUILD_SHARED_LIBS OFF), which must
# install none; every program then links the archive.
shared=${KIVCGI_SHARED:-ON}
if [ "$shared" = OFF ]; then
    so=$(find "$prefix" -name '*.so*')
    [ -z "$so" ] || fail "a build without shared libraries installed $so"
    # the plain flags and target name the archive there
    case $mode in *-static) ;; *) mode=$mode-static-only ;; esac
else
    [ -f "$libdir/libkivcgijson.so.$version" ] ||
        fail "$libdir/libkivcgijson.so.$version is not installed"
    [ "$(readlink "$libdir/libkivcgijson.so")" = libkivcgijson.so.1 ] ||
        fail "libkivcgijson.so is not a symlink to libkivcgijson.so.1"
    [ "$(readlink "$libdir/libkivcgijson.so.1")" = "libkivcgijson.so.$version" ] ||
        fail "libkivcgijson.so.1 is not a symlink to libkivcgijson.so.$version"
    runpath=$(readelf -d "$libdir/libkivcgijson.so.$version" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    # shellcheck disable=SC2016 # the run path holds the text $ORIGIN
    [ "$runpath" = '$ORIGIN' ] || fail "installed libkivcgijson has RUNPATH '$runpath', not \$ORIGIN"
fi
# man finds the pages of the prefix as the README says: MANPATH with its share/man and a colon.
if command -v man >/dev/null; then
    page=$(MANPATH="$prefix/share/man:" man -w kivcgi_handle_request 2>&1) ||
        fail "MANPATH=$prefix/share/man: man -w kivcgi_handle_request: $page"
    [ "$page" = "$prefix/share/man/man3/kivcgi_handle_request.3" ] ||
        fail "man -w with the prefix's MANPATH finds $page"
fi
if grep -q "$work" "$pc"; then
    fail "kivcgijson.pc names the install prefix: $(cat "$pc")"
fi

case $mode in
*-static | *-static-only)
    # A sanitized archive needs the sanitizer's runtime in the program, which the example's
    # build does not ask for (the shared library brings it along as a NEEDED entry).
    if [ -n "${KIVCGI_SANITIZE:-}" ]; then
        echo "SKIP: the archive of a sanitizer build ($KIVCGI_SANITIZE) links only into sanitized programs"
        exit 77
    fi
    ;;
esac

extract_example "$man_page" "$work/greet.c"
case $mode in
pkg-config) build_with_pkg_config "$libdir" "$work/greet.cgi" ;;
cmake) build_with_cmake "$prefix" "$libdir" "$work/greet.cgi" ;;
cmake-static) build_with_cmake "$prefix" "$libdir" "$work/greet.cgi" kivcgijson::kivcgijson-static ;;
pkg-config-static-only) build_with_pkg_config "$libdir" "$work/greet.cgi" ;;
cmake-static-only) build_with_cmake "$prefix" "$libdir" "$work/greet.cgi" kivcgijson::kivcgijson ;;
pkg-config-static)
    files_only_namespace_usable ||
        { echo "SKIP: a fully static program runs here only in a private mount namespace with a files-only nsswitch.conf, which needs root and unshare -m"; exit 77; }
    build_static_with_pkg_config "$libdir" "$work/greet.cgi"
    ;;
*) fail "unknown mode $mode" ;;
esac

case $mode in
*-static | *-static-only)
    # Nothing of the project is loaded at run time: the archive is inside the program.
    needed=$(readelf -dW "$work/greet.cgi" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    case " ${needed//$'\n'/ } " in
    *" libkivcgijson"* | *" libkivlog"*) fail "the statically linked program needs $needed" ;;
    esac
    echo "NEEDED: ${needed:-(none: statically linked)}"
    ;;
*)
    libs=(libkivcgijson.so.1)
    [ -e "$libdir/libkivlog.so.1" ] && libs+=(libkivlog.so.1)
    check_loaded "$work/greet.cgi" "$libdir" "${libs[@]}"
    ;;
esac
if [ "$mode" = pkg-config-static ]; then
    in_files_only_namespace=1 run_exchanges "$work/greet.cgi"
else
    run_exchanges "$work/greet.cgi"
fi
