/* libkivcgi-json-count.so - a test-only library that a FastCGI program preloads
 * (LD_PRELOAD) to show that nothing accumulates from one request to the next.
 *
 * Before the program starts it installs a counting allocator into Jansson
 * (json_set_alloc_funcs), which counts the blocks that Jansson holds: every JSON value, the
 * parser's and the serialiser's buffers. It also wraps FCGI_Accept(): each call after the
 * first marks the end of a request, and appends a line "PID REQUESTS LIVE TRIMS" to the file named
 * by the environment variable KIVCGI_JSON_COUNT_FILE of the process: its process id, the
 * number of requests it has answered so far and the number of Jansson blocks still alive.
 * With nothing leaked, LIVE is 0 on every line. Several processes may share the file: each
 * line is one append. TRIMS counts the process's calls of malloc_trim(), which this library
 * passes on to the C library's: it shows after which requests the process gave its memory
 * back.
 *
 * The line is written before the real FCGI_Accept() finishes the request, so by the time the
 * HTTP client has the whole reply, the line is in the file. The program itself is the one
 * that is deployed, unchanged; its replies are the same with and without this library. */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long live_blocks;
static unsigned long requests_accepted;
static unsigned long trims;
static int report_fd = -1;

static void *counting_malloc(size_t size) {
    void *block = malloc(size);
    if (block != NULL)
        live_blocks++;
    return block;
}

static void counting_free(void *block) {
    if (block == NULL)
        return;
    live_blocks--;
    free(block);
}

/* Runs before the program's main(), before anything can allocate through Jansson. The path
 * is read now: once a request has been accepted, the environment is that of the request. */
__attribute__((constructor)) static void install_counting_allocator(void) {
    json_set_alloc_funcs(counting_malloc, counting_free);
    const char *path = getenv("KIVCGI_JSON_COUNT_FILE");
    if (path != NULL && path[0] != '\0')
        report_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

/* The next definition of a function after this library's (the C library's, the FastCGI
 * library's), copied into the function pointer at `target` (dlsym returns a data pointer). */
static void find_next(const char *name, void *target, size_t size) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL || size != sizeof symbol)
        abort();
    memcpy(target, &symbol, sizeof symbol);
}

int malloc_trim(size_t pad) {
    static int (*real_trim)(size_t);
    if (real_trim == NULL)
        find_next("malloc_trim", &real_trim, sizeof real_trim);
    trims++;
    return real_trim(pad);
}

int FCGI_Accept(void) {
    static int (*real_accept)(void);
    if (real_accept == NULL)
        find_next("FCGI_Accept", &real_accept, sizeof real_accept);
    if (requests_accepted > 0 && report_fd >= 0) {
        char line[80];
        int length = snprintf(line, sizeof line, "%ld %lu %ld %lu\n", (long)getpid(),
                              requests_accepted, live_blocks, trims);
        if (write(report_fd, line, (size_t)length) != length)
            abort(); /* a report that is lost would hide a leak */
    }
    int accepted = real_accept();
    if (accepted >= 0)
        requests_accepted++;
    return accepted;
}
