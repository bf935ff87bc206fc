// Process I/O through C stdio, or, built with KIVCGI_FCGI, through the FastCGI stdio layer,
// which rebinds standard input, standard output and the environment to the current request.
#include "io.h"

#ifdef KIVCGI_FCGI
#include <fcgi_stdio.h>
#else
#include <stdio.h>
#endif
#include <stdlib.h>

const char *cgi_io_getenv(const char *name) noexcept {
    return getenv(name);
}

size_t cgi_io_read(char *buffer, size_t size) noexcept {
    return fread(buffer, 1, size, stdin);
}

bool cgi_io_write(const char *reply) noexcept {
    const int written = printf("%s", reply);
    const int flushed = fflush(stdout);
    return written >= 0 && flushed == 0;
}
