# Every manual page names the project version in its title line, so that a page reads the
# same from the source tree (man -l man/...) as installed.
#   cmake -DVERSION=<x.y.z> -DPAGES=<page;...> -P man_version.cmake
foreach(page IN LISTS PAGES)
  file(STRINGS ${page} title REGEX "^\\.TH ")
  if(NOT title MATCHES "\"libkivcgijson ${VERSION}\"")
    message(FATAL_ERROR "${page}: the title line does not name libkivcgijson ${VERSION}: ${title}")
  endif()
endforeach()
