# Installation of the library: headers, shared libraries with their symlinks, the static
# archives, a pkg-config file per library, the CMake package kivcgijson (imported targets
# kivcgijson::<target> and kivcgijson::<target>-static) and the manual pages.
#
# Files are split into two install components: "runtime" (the shared libraries a CGI program
# loads) and "dev" (headers, the unversioned .so symlinks, the archives, .pc files, the CMake
# package and the manual pages), which the Debian packaging turns into two packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIVCGI_INSTALL_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})
set(KIVCGI_MAN_DIR ${PROJECT_SOURCE_DIR}/man)

# A path as a .pc file writes it: relative to ${prefix} when it is relative to the install
# prefix, unchanged when it was configured as an absolute path.
function(kivcgi_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# kivcgi_install_library(<target> [REQUIRES <pkg>...] [DEB_DEPENDS <deb>...]
#                        [DEB_DEV_DEPENDS <deb>...])
# Installs one build of the library into the export set of the CMake package, with its
# public header and a pkg-config file <target>.pc that links -l<output name> and requires
# the pkg-config modules of REQUIRES (default: jansson glib-2.0). The .pc file finds its
# prefix from its own location (${pcfiledir}), so it is right for whatever prefix
# `cmake --install --prefix` or a package puts it under. The library goes into the install
# component "runtime", its header, namelink and .pc into "dev". DEB_DEPENDS and
# DEB_DEV_DEPENDS are Debian packages that the library needs beyond Jansson and GLib, at run
# time and to build against it; the Debian packages declare them.
function(kivcgi_install_library target)
  cmake_parse_arguments(ARG "" "" "REQUIRES;DEB_DEPENDS;DEB_DEV_DEPENDS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kivcgi_install_library: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED ARG_REQUIRES)
    set(ARG_REQUIRES jansson glib-2.0)
  endif()
  set(ARG_PC_NAME ${target})
  set(ARG_DESCRIPTION "${PROJECT_DESCRIPTION}")
  set(ARG_RUNTIME_COMPONENT runtime)
  set(ARG_DEV_COMPONENT dev)

  # The shared library (with its runtime and development links) and the static archive
  # <target>-static, lib<output name>.a, which belongs to the development files.
  set(targets ${target}-static)
  if(KIVCGI_BUILD_SHARED)
    list(PREPEND targets ${target})
  endif()
  install(TARGETS ${targets} EXPORT kivcgijsonTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT ${ARG_RUNTIME_COMPONENT} NAMELINK_COMPONENT ${ARG_DEV_COMPONENT}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${ARG_DEV_COMPONENT}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${ARG_DEV_COMPONENT})

  # The .pc file: ${pcfiledir} climbed back to the prefix.
  file(RELATIVE_PATH pc_to_prefix "/kivcgi-prefix/${KIVCGI_INSTALL_PKGCONFIGDIR}"
       "/kivcgi-prefix")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  if(IS_ABSOLUTE "${KIVCGI_INSTALL_PKGCONFIGDIR}")
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  elseif(pc_to_prefix STREQUAL "")
    set(PC_PREFIX "\${pcfiledir}")
  else()
    set(PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  endif()
  kivcgi_pc_path(PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  kivcgi_pc_path(PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  get_target_property(PC_LIBNAME ${target}-static OUTPUT_NAME)
  set(PC_NAME ${ARG_PC_NAME})
  set(PC_DESCRIPTION "${ARG_DESCRIPTION}")
  # The logging library is the library's own business: a program links it only when it links
  # the archive (pkg-config --static), or always when there is no shared library.
  if(KIVLOG_FOUND)
    set(kivlog_module kivlog)
    set(kivlog_flag "")
  else()
    set(kivlog_module "")
    set(kivlog_flag -lkivlog)
  endif()
  set(PC_REQUIRES_PRIVATE ${kivlog_module})
  set(PC_LIBS_PRIVATE ${kivlog_flag})
  set(PC_LIBS "-L\${libdir} -l${PC_LIBNAME}")
  if(NOT KIVCGI_BUILD_SHARED)
    list(APPEND ARG_REQUIRES ${PC_REQUIRES_PRIVATE})
    string(APPEND PC_LIBS " ${PC_LIBS_PRIVATE}")
    set(PC_REQUIRES_PRIVATE "")
    set(PC_LIBS_PRIVATE "")
  endif()
  list(JOIN ARG_REQUIRES " " PC_REQUIRES)
  string(STRIP "${PC_LIBS}" PC_LIBS)
  set(PC_VERSION ${PROJECT_VERSION})
  set(pc_file ${PROJECT_BINARY_DIR}/pkgconfig/${ARG_PC_NAME}.pc)
  configure_file(${KIVCGI_INSTALL_TEMPLATES}/kivcgijson.pc.in ${pc_file} @ONLY)
  install(FILES ${pc_file} DESTINATION ${KIVCGI_INSTALL_PKGCONFIGDIR}
          COMPONENT ${ARG_DEV_COMPONENT})

  set_property(GLOBAL APPEND PROPERTY KIVCGI_INSTALLED_LIBRARIES ${target})
  set_property(GLOBAL APPEND PROPERTY KIVCGI_DEB_DEPENDS ${ARG_DEB_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY KIVCGI_DEB_DEV_DEPENDS ${ARG_DEB_DEV_DEPENDS})
endfunction()

# The CMake package, once for every library installed above: the targets file of the export
# set, a config file that finds the dependencies of the exported link interface, and a
# version file.
install(EXPORT kivcgijsonTargets NAMESPACE kivcgijson:: DESTINATION ${KIVCGI_INSTALL_CMAKEDIR}
        COMPONENT dev)
# The config file names the pkg-config modules it must find beyond Jansson and GLib, which
# are known once the top directory has decided on kivlog and libfcgi: it is written then.
function(kivcgi_write_package_config)
  set(KIVCGI_CONFIG_MODULES)
  if(KIVLOG_FOUND)
    list(APPEND KIVCGI_CONFIG_MODULES KIVLOG:kivlog)
  endif()
  if(KIVCGI_BUILD_FCGI)
    list(APPEND KIVCGI_CONFIG_MODULES FCGI:fcgi)
  endif()
  list(JOIN KIVCGI_CONFIG_MODULES " " KIVCGI_CONFIG_MODULES)
  configure_package_config_file(${KIVCGI_INSTALL_TEMPLATES}/kivcgijsonConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/kivcgijsonConfig.cmake
    INSTALL_DESTINATION ${KIVCGI_INSTALL_CMAKEDIR}
    NO_SET_AND_CHECK_MACRO NO_CHECK_REQUIRED_COMPONENTS_MACRO)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kivcgi_write_package_config)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/kivcgijsonConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/kivcgijsonConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/kivcgijsonConfigVersion.cmake
        DESTINATION ${KIVCGI_INSTALL_CMAKEDIR} COMPONENT dev)

# Manual pages for the CGI author, stamped with the project version.
set(KIVCGI_MAN_PAGES kivcgi_handle_request.3 kivcgi_create_error.3 KIVCGI_PREDEF_ERR_MSG.3)
set(KIVCGI_MAN_BINARY_DIR ${PROJECT_BINARY_DIR}/man)
foreach(page ${KIVCGI_MAN_PAGES})
  configure_file(${KIVCGI_MAN_DIR}/${page} ${KIVCGI_MAN_BINARY_DIR}/${page} @ONLY)
  install(FILES ${KIVCGI_MAN_BINARY_DIR}/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
          COMPONENT dev)
endforeach()
