# Installation of the serving core: the command kivcgi-deploy, its Python package and the
# recipes' templates, in their source layout below ${CMAKE_INSTALL_DATADIR}/kivcgijson/deploy
# (the core finds the templates beside itself), the command linked into the bin directory
# and its manual page. All of it is the install component "deploy", which the Debian
# packaging turns into the package kivcgijson-deploy.
set(KIVCGI_DEPLOY_DATADIR ${CMAKE_INSTALL_DATADIR}/kivcgijson/deploy)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/ DESTINATION ${KIVCGI_DEPLOY_DATADIR}
        COMPONENT deploy
        FILES_MATCHING PATTERN "*.py" PATTERN "*.in" PATTERN "*.pam" PATTERN "README.md"
        PATTERN "__pycache__" EXCLUDE PATTERN "bench" EXCLUDE)
# Executables: the command itself and each recipe's start script.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/deploy/kivcgi-deploy
        DESTINATION ${KIVCGI_DEPLOY_DATADIR} COMPONENT deploy)
file(GLOB kivcgi_recipe_runs RELATIVE ${PROJECT_SOURCE_DIR}/deploy
     ${PROJECT_SOURCE_DIR}/deploy/*/run)
foreach(run ${kivcgi_recipe_runs})
  get_filename_component(recipe ${run} DIRECTORY)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/deploy/${run}
          DESTINATION ${KIVCGI_DEPLOY_DATADIR}/${recipe} COMPONENT deploy)
endforeach()
# What lighttpd's configurations share lives with the example served by lighttpd.
install(FILES ${PROJECT_SOURCE_DIR}/examples/lighttpd/hardening.conf.in
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kivcgijson/examples/lighttpd COMPONENT deploy)

# bin/kivcgi-deploy: a relative link, so the tree may be moved (Python resolves the link to
# find the package beside the real file).
file(RELATIVE_PATH kivcgi_deploy_link /kivcgi-prefix/${CMAKE_INSTALL_BINDIR}
     /kivcgi-prefix/${KIVCGI_DEPLOY_DATADIR}/kivcgi-deploy)
install(CODE "
  set(bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${bindir}\")
  file(CREATE_LINK \"${kivcgi_deploy_link}\" \"\${bindir}/kivcgi-deploy\" SYMBOLIC)
  message(STATUS \"Installing: \${bindir}/kivcgi-deploy -> ${kivcgi_deploy_link}\")
  " COMPONENT deploy)

configure_file(${KIVCGI_MAN_DIR}/kivcgi-deploy.1 ${KIVCGI_MAN_BINARY_DIR}/kivcgi-deploy.1 @ONLY)
install(FILES ${KIVCGI_MAN_BINARY_DIR}/kivcgi-deploy.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT deploy)
