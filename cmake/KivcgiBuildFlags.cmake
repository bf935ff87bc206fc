# Per-target build settings shared by every target of the project.
set(KIVCGI_WARNINGS -Wall -Wextra -Wpedantic)
if(KIVCGI_WERROR)
  list(APPEND KIVCGI_WARNINGS -Werror)
endif()

function(kivcgi_build_flags target)
  target_compile_options(${target} PRIVATE ${KIVCGI_WARNINGS})
  if(KIVCGI_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${KIVCGI_SANITIZE}
                           -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${KIVCGI_SANITIZE})
  endif()
endfunction()
