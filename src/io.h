// The process I/O of a call: the CGI environment, the body on standard input and the reply
// on standard output. Only the exchange stage uses it, and each build of the library binds
// it at link time (plain stdio, or the FastCGI stdio layer), so the pipeline is the same.
#pragma once

#include <cstddef>

// The value of a CGI environment variable, or null when it is unset.
const char *cgi_io_getenv(const char *name) noexcept;
// Reads up to `size` body bytes into `buffer`; 0 means end of input or a read error.
size_t cgi_io_read(char *buffer, size_t size) noexcept;
// Writes the NUL-terminated reply and flushes it; false when writing or flushing failed. The
// FastCGI binding then gives the memory of a large or failed (bare 500) request back to the
// system.
bool cgi_io_write(const char *reply) noexcept;
