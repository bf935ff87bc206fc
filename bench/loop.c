/*
 * kivcgi-loop - calls of kivcgi_handle_request (or of the floor) in a loop, in one process.
 *
 *   kivcgi-loop MODE COUNT [WARMUP [WARMUP-LENGTH]]
 *
 * MODE is "library" (kivcgi_handle_request with the benchmarks' service), "floor" (the
 * by-hand floor of floor.c with the user and group lookups) or "floor-nolookups" (the same
 * without them). Standard input holds WARMUP + COUNT bodies of CONTENT_LENGTH bytes each,
 * one after another; REQUEST_METHOD and CONTENT_LENGTH are set by the caller, standard
 * output normally goes to /dev/null. The first WARMUP calls (default 1) are not measured:
 * they load the NSS modules and touch the code once. With WARMUP-LENGTH, the warm-up bodies
 * are that many bytes long instead (a small request ahead of a large batch). The COUNT calls
 * after them are timed, and are the only ones that callgrind collects when it runs with
 * --collect-atstart=no.
 *
 * Prints "MODE COUNT NANOSECONDS-PER-CALL" to standard error.
 */
#include "floor.h"
#include "service.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <valgrind/callgrind.h>

static int call(int mode)
{
    switch (mode) {
    case 0:
        return kivcgi_handle_request(bench_versions, bench_methods);
    case 1:
        return floor_handle_request(1);
    default:
        return floor_handle_request(0);
    }
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: kivcgi-loop library|floor|floor-nolookups COUNT [WARMUP]\n");
        return 2;
    }
    int mode = strcmp(argv[1], "library") == 0 ? 0 : strcmp(argv[1], "floor") == 0 ? 1 : 2;
    if (mode == 2 && strcmp(argv[1], "floor-nolookups") != 0) {
        fprintf(stderr, "kivcgi-loop: unknown mode %s\n", argv[1]);
        return 2;
    }
    long count = atol(argv[2]);
    long warmup = argc > 3 ? atol(argv[3]) : 1;
    const char *content_length = getenv("CONTENT_LENGTH");
    if (content_length == NULL) {
        fprintf(stderr, "kivcgi-loop: CONTENT_LENGTH is not set\n");
        return 2;
    }
    char *length = strdup(content_length);
    if (argc > 4)
        setenv("CONTENT_LENGTH", argv[4], 1);
    for (long i = 0; i < warmup; i++)
        if (call(mode) != 0)
            return 1;
    setenv("CONTENT_LENGTH", length, 1);
    free(length);

    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < count; i++)
        if (call(mode) != 0)
            return 1;
    CALLGRIND_TOGGLE_COLLECT;
    clock_gettime(CLOCK_MONOTONIC, &end);

    double ns = (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
    fprintf(stderr, "%s %ld %.1f\n", argv[1], count, count > 0 ? ns / (double)count : 0.0);
    return 0;
}
