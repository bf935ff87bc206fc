#!/usr/bin/env bash
# Builds the Debian packages with CPack, unpacks them into a scratch root with dpkg -x
# (nothing is installed on the machine), checks what each package holds and declares, then
# builds the example CGI program against the unpacked files, with pkg-config and with the
# CMake package, and runs it on sample requests.
#   package_test.sh BUILD_DIR WORK_DIR MAN_PAGE VERSION CMAKE CPACK CC
set -euo pipefail
build=$1 work=$2 man_page=$3 version=$4 cmake=$5 cpack=$6 cc=$7
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not available"; exit 77; }
if [ "${KIVCGI_SHARED:-ON}" = OFF ]; then
    echo "SKIP: no shared libraries (BUILD_SHARED_LIBS OFF): the runtime package would be empty"
    exit 77
fi

rm -rf "$work"
mkdir -p "$work/out" "$work/root"
(cd "$build" && "$cpack" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
    fail "cpack -G DEB failed: $(cat "$work/cpack.log")"

runtime_deb=$(find "$work/out" -maxdepth 1 -name "libkivcgijson1_${version}_*.deb")
dev_deb=$(find "$work/out" -maxdepth 1 -name "libkivcgijson-dev_${version}_*.deb")
[ -n "$runtime_deb" ] || fail "no libkivcgijson1 package of version $version in $(ls "$work/out")"
deploy_deb=$(find "$work/out" -maxdepth 1 -name "kivcgijson-deploy_${version}_all.deb")
[ -n "$dev_deb" ] || fail "no libkivcgijson-dev package of version $version in $(ls "$work/out")"
[ -n "$deploy_deb" ] || fail "no kivcgijson-deploy package of version $version in $(ls "$work/out")"
[ "$(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l)" -eq 3 ] ||
    fail "expected three packages, got: $(ls "$work/out")"

# field DEB NAME: one field of a package's control file.
field() { dpkg-deb -f "$1" "$2"; }
# has_depends DEB PACKAGE...: Depends names each package.
has_depends() {
    local deb=$1 package depends
    shift
    depends=", $(field "$deb" Depends),"
    for package in "$@"; do
        case $depends in
        *", $package,"* | *", $package ("*) ;;
        *) fail "$(basename "$deb"): Depends \"$(field "$deb" Depends)\" lacks $package" ;;
        esac
    done
}
[ "$(field "$runtime_deb" Package)" = libkivcgijson1 ] || fail "runtime package name"
[ "$(field "$dev_deb" Package)" = libkivcgijson-dev ] || fail "dev package name"
[ "$(field "$runtime_deb" Version)" = "$version" ] || fail "runtime package version"
[ "$(field "$dev_deb" Version)" = "$version" ] || fail "dev package version"
has_depends "$runtime_deb" libjansson4 libglib2.0-0
has_depends "$dev_deb" libkivcgijson1 libjansson-dev libglib2.0-dev
case "$(field "$dev_deb" Depends)" in
*"libkivcgijson1 (= $version)"*) ;;
*) fail "libkivcgijson-dev does not depend on exactly libkivcgijson1 $version" ;;
esac

# contains DEB PATTERN...: the package holds a file matching each pattern.
contains() {
    local deb=$1 pattern
    shift
    dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
    for pattern in "$@"; do
        grep -qE "$pattern" "$work/contents" ||
            fail "$(basename "$deb") holds no file matching $pattern"
    done
}
lacks() {
    local deb=$1 pattern
    shift
    dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
    for pattern in "$@"; do
        if grep -qE "$pattern" "$work/contents"; then
            fail "$(basename "$deb") should not hold $(grep -E "$pattern" "$work/contents")"
        fi
    done
}
contains "$runtime_deb" "/libkivcgijson\.so\.1$" "/libkivcgijson\.so\.$version$"
lacks "$runtime_deb" "/kivcgijson\.h$" "/libkivcgijson\.so$" "\.pc$" "/man3/" "\.a$"
contains "$dev_deb" "/include/kivcgijson\.h$" "/libkivcgijson\.so$" "/pkgconfig/kivcgijson\.pc$" \
    "/libkivcgijson\.a$" \
    "/cmake/kivcgijson/kivcgijsonConfig\.cmake$" "/man3/kivcgi_handle_request\.3" \
    "/man3/kivcgi_create_error\.3" "/man3/KIVCGI_PREDEF_ERR_MSG\.3"
lacks "$dev_deb" "/libkivcgijson\.so\.1" "kivcgi-deploy"
# The service author's tools: the commands, their pages, the project templates and the
# library that kivcgi-try preloads into FastCGI programs; kivcgi-call when libcurl was there.
contains "$dev_deb" "/bin/kivcgi-new$" "/bin/kivcgi-try$" "/man1/kivcgi-new\.1" \
    "/man1/kivcgi-try\.1" "/lib/(.*/)?kivcgijson/libkivcgi-try-early\.so$" \
    "/share/kivcgijson/skeleton/CMakeLists\.txt$" "/share/kivcgijson/skeleton/src/service\.c$" \
    "/share/kivcgijson/skeleton/tests/levels\.txt$"
has_depends "$dev_deb" python3 libnss-wrapper libuid-wrapper
if [ -e "$build/tools/kivcgi-call" ]; then
    contains "$dev_deb" "/bin/kivcgi-call$" "/man1/kivcgi-call\.1"
    case ", $(field "$dev_deb" Depends)," in
    *", libcurl4,"* | *", libcurl3-gnutls,"*) ;;
    *) fail "libkivcgijson-dev: Depends \"$(field "$dev_deb" Depends)\" lacks libcurl" ;;
    esac
fi
lacks "$runtime_deb" "/bin/kivcgi-" "skeleton" "libkivcgi-try-early"
# The serving core: the command, its package and the recipes' templates, nothing of the
# library; it runs from where the package puts it.
contains "$deploy_deb" "/usr/bin/kivcgi-deploy$" "/usr/share/kivcgijson/deploy/kivcgi-deploy$" \
    "/kivcgi_deploy/cli\.py$" "/nginx-fastcgi/site\.conf\.in$" "/man1/kivcgi-deploy\.1"
lacks "$deploy_deb" "\.so(\.|$)" "__pycache__" "\.pyc$"
has_depends "$deploy_deb" python3
dpkg -x "$deploy_deb" "$work/deploy-root"
"$work/deploy-root/usr/bin/kivcgi-deploy" list >"$work/deploy-list" ||
    fail "kivcgi-deploy list failed: $(cat "$work/deploy-list")"
grep -q "^nginx-fastcgi " "$work/deploy-list" || fail "kivcgi-deploy list: $(cat "$work/deploy-list")"

dpkg -x "$runtime_deb" "$work/root"
dpkg -x "$dev_deb" "$work/root"
# kivcgi-new finds its templates where the package put them.
(cd "$work" && "$work/root/usr/bin/kivcgi-new" unpacked >"$work/new.log") ||
    fail "kivcgi-new from the package failed: $(cat "$work/new.log")"
grep -q '"service", "unpacked"' "$work/unpacked/src/service.c" 2>/dev/null ||
    fail "kivcgi-new from the package wrote no service"
pc=$(find "$work/root" -name kivcgijson.pc -path '*/pkgconfig/*')
libdir=$(dirname "$(dirname "$pc")")
header=$(find "$work/root" -name kivcgijson.h)
prefix=$(dirname "$(dirname "$header")")

# Both packages are for the architecture the library was built for, which in a cross build
# is not the build machine's.
elf_architecture() {
    local header
    header=$(readelf -h "$1")
    case $(sed -n 's/^ *Machine: *//p' <<<"$header") in
    AArch64) echo arm64 ;;
    ARM) if grep -q 'hard-float ABI' <<<"$header"; then echo armhf; else echo armel; fi ;;
    "Advanced Micro Devices X86-64") echo amd64 ;;
    "Intel 80386") echo i386 ;;
    *) sed -n 's/^ *Machine: *//p' <<<"$header" ;;
    esac
}
architecture=$(elf_architecture "$libdir/libkivcgijson.so.$version")
for deb in "$runtime_deb" "$dev_deb"; do
    [ "$(field "$deb" Architecture)" = "$architecture" ] ||
        fail "$(basename "$deb") is for $(field "$deb" Architecture), its library for $architecture"
done

extract_example "$man_page" "$work/greet.c"
libs=(libkivcgijson.so.1)
[ -e "$libdir/libkivlog.so.1" ] && libs+=(libkivlog.so.1)

build_with_pkg_config "$libdir" "$work/greet-pkg-config.cgi"
check_loaded "$work/greet-pkg-config.cgi" "$libdir" "${libs[@]}"
run_exchanges "$work/greet-pkg-config.cgi"

build_with_cmake "$prefix" "$libdir" "$work/greet-cmake.cgi"
check_loaded "$work/greet-cmake.cgi" "$libdir" "${libs[@]}"
run_exchanges "$work/greet-cmake.cgi"

# The archive from the development package, through the CMake package (not that of a
# sanitizer build, which links only into sanitized programs).
[ -z "${KIVCGI_SANITIZE:-}" ] || exit 0
rm -rf "$work/consumer"
build_with_cmake "$prefix" "$libdir" "$work/greet-static.cgi" kivcgijson::kivcgijson-static
readelf -dW "$work/greet-static.cgi" | grep -E 'NEEDED.*libkiv' &&
    fail "greet-static.cgi needs the project's shared libraries"
run_exchanges "$work/greet-static.cgi"
