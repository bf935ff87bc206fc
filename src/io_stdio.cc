// Process I/O through C stdio, or, built with KIVCGI_FCGI, through the FastCGI stdio layer,
// which rebinds standard input, standard output and the environment to the current request.
#include "io.h"

#ifdef KIVCGI_FCGI
#include "pipeline.h"

#include <fcgi_stdio.h>
#include <malloc.h>
#include <string.h>
#else
#include <stdio.h>
#endif
#include <stdlib.h>

namespace {

#ifdef KIVCGI_FCGI
// A request whose body or reply reached this size leaves the heap much larger than a process
// needs between requests: the freed blocks of its JSON trees stay with the C library, in a
// process that lives for many requests. Smaller requests never pay for giving them back.
constexpr long long large_request = 1LL << 20;

// Gives the freed heap memory of a large or failed request back to the system. The reply is
// written (its trees are released by then), and the body's size is the request's
// CONTENT_LENGTH. A request answered with the bare 500 may have failed at the memory limit
// with a small body and nothing written: what it took is given back all the same, so that
// no request can leave the process holding its whole limit.
void give_back_after(const char *reply, int reply_size) noexcept {
    const char *content_length = getenv("CONTENT_LENGTH");
    const long long body_size = content_length ? strtoll(content_length, nullptr, 10) : 0;
    if (reply == cgi::bare_500_reply || reply_size >= large_request || body_size >= large_request)
        malloc_trim(0);
}

// Under a FastCGI server the reply declares the length of its body, so that the server and
// the client can tell a reply cut short (the process killed while it writes) from a whole
// one: the FastCGI record stream alone does not say where a reply ends once the process has
// gone. The head keeps its fields in their order; Content-Length is the last of them.
int print_with_length(const char *reply) noexcept {
    const char *end_of_head = strstr(reply, "\r\n\r\n");
    if (end_of_head == nullptr)
        return printf("%s", reply);
    const size_t head = static_cast<size_t>(end_of_head + 2 - reply);
    const char *body = end_of_head + 4;
    const size_t body_size = strlen(body);
    // The FastCGI layer formats with its own printf: pieces it surely knows.
    if (fwrite(const_cast<char *>(reply), 1, head, stdout) != head)
        return -1;
    const int length = printf("Content-Length: %lu\r\n\r\n", static_cast<unsigned long>(body_size));
    if (length < 0 || fwrite(const_cast<char *>(body), 1, body_size, stdout) != body_size)
        return -1;
    return static_cast<int>(head + static_cast<size_t>(length) + body_size);
}
#endif

} // namespace

const char *cgi_io_getenv(const char *name) noexcept {
    return getenv(name);
}

size_t cgi_io_read(char *buffer, size_t size) noexcept {
    return fread(buffer, 1, size, stdin);
}

bool cgi_io_write(const char *reply) noexcept {
#ifdef KIVCGI_FCGI
    // Started by no FastCGI server, the program is a plain CGI program: the CGI bytes.
    const int written = FCGX_IsCGI() ? printf("%s", reply) : print_with_length(reply);
#else
    const int written = printf("%s", reply);
#endif
    const int flushed = fflush(stdout);
#ifdef KIVCGI_FCGI
    give_back_after(reply, written);
#endif
    return written >= 0 && flushed == 0;
}
