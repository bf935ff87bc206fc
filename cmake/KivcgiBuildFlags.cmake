# Per-target build settings shared by every target of the project.
include(CheckCCompilerFlag)

set(KIVCGI_WARNINGS -Wall -Wextra -Wpedantic)
if(KIVCGI_WERROR)
  list(APPEND KIVCGI_WARNINGS -Werror)
endif()

# Hardening, as Debian builds its packages (dpkg-buildflags, hardening=+all but PIE, which
# Debian's compilers already default to): stack protector, format-string checks, fortified
# C library calls, control-flow protection where the target has it, and a read-only GOT
# bound at load time (RELRO, BIND_NOW) with a non-executable stack.
set(KIVCGI_HARDEN_COMPILE)
set(KIVCGI_HARDEN_LINK)
if(KIVCGI_HARDEN)
  list(APPEND KIVCGI_HARDEN_COMPILE -fstack-protector-strong -Wformat -Werror=format-security)
  # _FORTIFY_SOURCE works only with optimisation, which the Debug configuration does not
  # have; under the sanitizers it only gets in their way. A level that the build's own flags
  # (CPPFLAGS of a distribution) already set is left as it is.
  if(NOT KIVCGI_SANITIZE AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    list(APPEND KIVCGI_HARDEN_COMPILE
         $<$<NOT:$<OR:$<CONFIG:Debug>,$<CONFIG:>>>:-U_FORTIFY_SOURCE$<SEMICOLON>-D_FORTIFY_SOURCE=2>)
  endif()
  # x86 only: ARM compilers reject -fcf-protection.
  check_c_compiler_flag(-fcf-protection KIVCGI_HAVE_CF_PROTECTION)
  if(KIVCGI_HAVE_CF_PROTECTION)
    list(APPEND KIVCGI_HARDEN_COMPILE -fcf-protection)
  endif()
  list(APPEND KIVCGI_HARDEN_LINK -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()
if(KIVCGI_MAX_PAGE_SIZE)
  if(NOT KIVCGI_MAX_PAGE_SIZE MATCHES "^[0-9]+$")
    message(FATAL_ERROR "KIVCGI_MAX_PAGE_SIZE must be a number of bytes, e.g. 4096")
  endif()
  list(APPEND KIVCGI_HARDEN_LINK -Wl,-z,max-page-size=${KIVCGI_MAX_PAGE_SIZE})
endif()

function(kivcgi_build_flags target)
  target_compile_options(${target} PRIVATE ${KIVCGI_WARNINGS} ${KIVCGI_HARDEN_COMPILE})
  get_target_property(type ${target} TYPE)
  if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    target_link_options(${target} PRIVATE ${KIVCGI_HARDEN_LINK})
  endif()
  if(KIVCGI_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${KIVCGI_SANITIZE}
                           -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${KIVCGI_SANITIZE})
  endif()
endfunction()
