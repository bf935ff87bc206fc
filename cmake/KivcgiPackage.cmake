# Debian packages of the library, made with `cpack -G DEB` in the build directory:
#   libkivcgijson<major>   the shared libraries a CGI program loads (component "runtime")
#   libkivcgijson-dev      headers, .so symlinks, the static archives, pkg-config files, the
#                          CMake package and the manual pages (component "dev")
# The version is the project's. Files are installed under CPACK_PACKAGING_INSTALL_PREFIX
# (/usr by default); configure with -DCMAKE_INSTALL_PREFIX=/usr to get Debian's multiarch
# library directory from GNUInstallDirs.
set(CPACK_PACKAGE_NAME kivcgijson)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "libkivcgijson developers <kivcgijson@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/_[^/]*/")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The packages' architecture is the target's. Natively CPack asks dpkg, which answers for the
# build machine, so a cross build names it from the target processor (and, on 32-bit ARM,
# the float ABI of the target triplet). -DCPACK_DEBIAN_PACKAGE_ARCHITECTURE=... overrides.
if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(kivcgi_processor ${CMAKE_SYSTEM_PROCESSOR})
  if(kivcgi_processor MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(kivcgi_processor MATCHES "^arm" AND CMAKE_C_LIBRARY_ARCHITECTURE MATCHES "hf$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(kivcgi_processor MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
  elseif(kivcgi_processor MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  elseif(kivcgi_processor MATCHES "^i[3-6]86$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  elseif(kivcgi_processor MATCHES "^(ppc64le|powerpc64le)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ppc64el)
  elseif(kivcgi_processor MATCHES "^(riscv64|s390x|mips64el)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${kivcgi_processor})
  else()
    message(WARNING "No Debian architecture known for the target processor "
            "'${kivcgi_processor}': set CPACK_DEBIAN_PACKAGE_ARCHITECTURE for the packages")
  endif()
endif()

# Dependencies: Jansson and GLib, plus what kivcgi_install_library was told for each library.
get_property(kivcgi_deb_depends GLOBAL PROPERTY KIVCGI_DEB_DEPENDS)
get_property(kivcgi_deb_dev_depends GLOBAL PROPERTY KIVCGI_DEB_DEV_DEPENDS)
list(REMOVE_DUPLICATES kivcgi_deb_depends)
list(REMOVE_DUPLICATES kivcgi_deb_dev_depends)
list(PREPEND kivcgi_deb_depends
     libc6 "libjansson4 (>= ${JANSSON_VERSION})" "libglib2.0-0 (>= ${GLIB_VERSION})")
list(JOIN kivcgi_deb_depends ", " kivcgi_deb_depends)
set(kivcgi_deb_runtime libkivcgijson${PROJECT_VERSION_MAJOR})
list(PREPEND kivcgi_deb_dev_depends "${kivcgi_deb_runtime} (= ${PROJECT_VERSION})"
     libjansson-dev libglib2.0-dev pkg-config)
list(JOIN kivcgi_deb_dev_depends ", " kivcgi_deb_dev_depends)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${kivcgi_deb_runtime})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${kivcgi_deb_depends}")
set(CPACK_DEBIAN_LIB_DESCRIPTION
    "The shared library that answers versioned JSON API requests posted to a CGI program,
with libkivlog, which routes the program's GLib log messages to syslog.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkivcgijson-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${kivcgi_deb_dev_depends}")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Headers, static archives, pkg-config files, the CMake package and the manual pages for
building CGI programs against libkivcgijson.")

set(CPACK_DEBIAN_DEPLOY_PACKAGE_NAME kivcgijson-deploy)
set(CPACK_DEBIAN_DEPLOY_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DEPLOY_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEPLOY_PACKAGE_DEPENDS "python3 (>= 3.9), util-linux")
set(CPACK_DEBIAN_DEPLOY_PACKAGE_SUGGESTS
    "nginx, spawn-fcgi, fcgiwrap, apache2, libapache2-mpm-itk, libapache2-mod-authnz-pam, lighttpd, busybox, sudo, apache2-utils")
set(CPACK_DEBIAN_DEPLOY_DESCRIPTION
    "kivcgi-deploy, which serves programs built on libkivcgijson through nginx, Apache,
lighttpd or BusyBox httpd with every HTTP user as their own account: in the foreground for
trying, or installed for the system's web server and service manager.")

# What goes into the packages. Install rules without a component of their own fall into
# "Unspecified", which is shipped with the shared libraries.
get_cmake_property(kivcgi_components COMPONENTS)
set(CPACK_COMPONENTS_ALL runtime dev deploy)
if("Unspecified" IN_LIST kivcgi_components)
  list(APPEND CPACK_COMPONENTS_ALL Unspecified)
endif()

include(CPack)

cpack_add_component_group(lib)
cpack_add_component_group(dev)
cpack_add_component(runtime GROUP lib)
cpack_add_component(Unspecified GROUP lib)
cpack_add_component(dev GROUP dev)
cpack_add_component_group(deploy)
cpack_add_component(deploy GROUP deploy)
