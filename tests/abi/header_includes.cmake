# The public header includes nothing but <jansson.h> and <stdint.h>.
file(STRINGS ${HEADER} includes REGEX "^[ \t]*#[ \t]*include")
set(expected "#include <jansson.h>;#include <stdint.h>")
if(NOT includes STREQUAL expected)
  message(FATAL_ERROR "${HEADER} includes:\n  ${includes}\nexpected:\n  ${expected}")
endif()
