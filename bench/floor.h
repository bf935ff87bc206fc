/*
 * floor.h - the benchmark floor: the work a CGI program of this API has to do anyway,
 * written by hand the way a program without the library would do it, with no checks beyond
 * what the benchmark's requests need.
 *
 * One call reads the CGI environment and CONTENT_LENGTH bytes of body from standard input,
 * parses them with json_loads, works out the caller's access level (getpwuid and getgrnam of
 * "admin", "operator" and "viewer", for every request envelope) unless told not to, builds
 * one reply object (or an array of them for a batch), serialises it with json_dumps and
 * writes it with one printf and one fflush. For the benchmark's requests the reply is the
 * library's reply byte for byte, so both do the same work on the wire.
 */
#ifndef KIVCGI_BENCH_FLOOR_H
#define KIVCGI_BENCH_FLOOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Serves one request; returns 0 when a reply was written. lookups = 0 leaves out the user
 * and group lookups (the caller then counts as level 0). */
int floor_handle_request(int lookups);

#ifdef __cplusplus
}
#endif

#endif
