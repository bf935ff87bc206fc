/*
 * kivcgi-loop - calls of kivcgi_handle_request (or of the floor) in a loop, in one process.
 *
 *   kivcgi-loop MODE[,MODE] COUNT [WARMUP [WARMUP-LENGTH]]
 *
 * MODE is "library" (kivcgi_handle_request with the benchmarks' service), "floor" (the
 * by-hand floor of floor.c with the user and group lookups) or "floor-nolookups" (the same
 * without them). Standard input holds the bodies, CONTENT_LENGTH bytes each, one after
 * another; REQUEST_METHOD and CONTENT_LENGTH are set by the caller, standard output normally
 * goes to /dev/null.
 *
 * Each mode first makes WARMUP calls (default 1) that are not measured: they load the NSS
 * modules and touch the code once. With WARMUP-LENGTH, the warm-up bodies are that many
 * bytes long instead (a small request ahead of a large batch). Then each mode makes COUNT
 * timed calls; with two modes the calls alternate (A, B, A, B, ...), so that both see the
 * machine in the same state. The timed calls are the only ones that callgrind collects when
 * it runs with --collect-atstart=no.
 *
 * Standard input therefore holds WARMUP bodies of the warm-up length per mode, then COUNT
 * bodies per mode. Prints "MODE COUNT NANOSECONDS-PER-CALL" for each mode to standard error.
 */
#include "floor.h"
#include "service.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <valgrind/callgrind.h>

static int call(int mode) {
    switch (mode) {
    case 0:
        return kivcgi_handle_request(bench_versions, bench_methods);
    case 1:
        return floor_handle_request(1);
    default:
        return floor_handle_request(0);
    }
}

static int mode_of(const char *name) {
    if (strcmp(name, "library") == 0)
        return 0;
    if (strcmp(name, "floor") == 0)
        return 1;
    if (strcmp(name, "floor-nolookups") == 0)
        return 2;
    fprintf(stderr, "kivcgi-loop: unknown mode %s\n", name);
    exit(2);
}

static double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: kivcgi-loop MODE[,MODE] COUNT [WARMUP [WARMUP-LENGTH]]\n");
        return 2;
    }
    char *names[2] = {argv[1], NULL};
    char *comma = strchr(argv[1], ',');
    if (comma != NULL) {
        *comma = '\0';
        names[1] = comma + 1;
    }
    int count_modes = names[1] != NULL ? 2 : 1;
    int modes[2] = {mode_of(names[0]), count_modes == 2 ? mode_of(names[1]) : 0};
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
    for (int m = 0; m < count_modes; m++)
        for (long i = 0; i < warmup; i++)
            if (call(modes[m]) != 0)
                return 1;
    setenv("CONTENT_LENGTH", length, 1);
    free(length);

    double spent[2] = {0, 0};
    for (long i = 0; i < count; i++) {
        for (int m = 0; m < count_modes; m++) {
            double start = now_ns();
            CALLGRIND_TOGGLE_COLLECT;
            int failed = call(modes[m]);
            CALLGRIND_TOGGLE_COLLECT;
            spent[m] += now_ns() - start;
            if (failed)
                return 1;
        }
    }

    for (int m = 0; m < count_modes; m++)
        fprintf(stderr, "%s %ld %.1f\n", names[m], count,
                count > 0 ? spent[m] / (double)count : 0.0);
    return 0;
}
