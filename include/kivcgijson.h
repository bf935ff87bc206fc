/*
 * kivcgijson.h - a versioned JSON API over HTTP POST for CGI programs.
 *
 * A CGI program describes its service in two tables, the API versions it supports and the
 * methods it offers, writes one handler per method and major version, and calls
 * kivcgi_handle_request() once per HTTP request. The library reads the request from the CGI
 * environment and standard input, validates it, negotiates the version, checks the caller's
 * access level, calls the handler and writes one complete CGI reply to standard output.
 *
 * Conventions
 *  - Tables: the version list and the method table are NULL-terminated arrays of pointers to
 *    records that the program owns (normally const static data). The library only reads them
 *    during a call and keeps no pointer to them afterwards.
 *  - params: a handler's params argument is borrowed from the parsed request. The handler
 *    must not release it; to keep it past its return, or to hand it back through *result,
 *    it takes a reference of its own first (json_incref).
 *  - The result slot: *result is NULL on entry. Whatever the handler stores there is a
 *    reference it hands over to the library, on success and on failure alike; the handler
 *    neither releases nor uses it afterwards.
 *  - Returns: kivcgi_handle_request() returns 0 when a reply was written, 1 when none was;
 *    handlers return nonzero for success and zero for failure; kivcgi_create_error() returns
 *    a new reference or NULL.
 *  - One call of kivcgi_handle_request() at a time per process: it uses the environment,
 *    standard input and output and the non-reentrant user and group lookups.
 *  - Handlers written in C++ must not let exceptions escape into the library.
 */
#ifndef KIVCGIJSON_H
#define KIVCGIJSON_H

#include <jansson.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KIVCGI_API __attribute__((visibility("default")))
#else
#define KIVCGI_API
#endif

/* ---- Access levels ----
 * The caller is the effective user of the process. "anonymous" has level 1; members listed
 * in the groups "admin", "operator" and "viewer" have 4, 3 and 2; everyone else has 0. */
#define KIVCGI_ACCESS_NONE 0u
#define KIVCGI_ACCESS_ANONYMOUS 1u
#define KIVCGI_ACCESS_VIEWER 2u
#define KIVCGI_ACCESS_OPERATOR 3u
#define KIVCGI_ACCESS_ADMIN 4u

/* ---- Versions ---- */

/* One supported API version, written "major.minor" in responses. The latest version is the
 * first record of the list with the highest major. */
typedef struct kivcgi_api_version {
    uint32_t major;
    uint32_t minor;
} kivcgi_api_version;

/* ---- Methods ---- */

/* A method's code for one major version. params is borrowed (an object, an array or NULL);
 * *result is NULL on entry and takes over one reference that the handler owns. Return
 * nonzero for success: *result becomes "data" (NULL gives {}). Return zero for failure:
 * *result becomes "error" unchanged (use kivcgi_create_error); zero with *result NULL
 * makes the whole call answer with the bare 500 reply. */
typedef int (*kivcgi_handler)(json_t *params, json_t **result);

/* One method for one major version: the lowest access level that may call it, and its
 * handler. Under the name "getSupportedVersions" a NULL handler selects the built-in
 * version listing; under any other name a NULL handler gives the bare 500 reply. */
typedef struct kivcgi_method_impl {
    uint32_t access_level;
    kivcgi_handler handler;
} kivcgi_method_impl;

/* One method of the service. name is matched exactly against the request's "method";
 * the first entry of a name wins. get_impl returns the implementation for a major version,
 * or NULL when there is none (the request then gets error 8000). */
typedef struct kivcgi_method {
    const char *name;
    const kivcgi_method_impl *(*get_impl)(uint32_t major);
} kivcgi_method;

/* ---- Errors ---- */

/* One predefined error: a code and its message. */
typedef struct kivcgi_predef_error {
    int32_t code;
    const char *message;
} kivcgi_predef_error;

/* Six predefined errors, in this order: 1000 "Invalid parameter value.", 2000 "Failed to
 * allocate memory.", 4001 "Mandatory input parameter was not found in the input.", 4002
 * "The type of a provided JSON parameter was incorrect.", 8000 "Internal error, could not
 * complete request.", 8002 "Generic error.". Read-only; its size is part of the ABI. */
extern KIVCGI_API const kivcgi_predef_error KIVCGI_PREDEF_ERR_MSG[6];

/* Returns a new reference to the error object {"code": code, "message": message}, or NULL
 * when message is NULL or the object cannot be created. A member that cannot be made is
 * left out: a message that is not valid UTF-8 gives an object holding "code" alone. */
KIVCGI_API json_t *kivcgi_create_error(int code, const char *message);

/* ---- Handling a request ---- */

/* Serves one HTTP request: reads "REQUEST_METHOD", "CONTENT_LENGTH" and the body, answers
 * it through the tables and writes one reply to standard output, either "Status: 200 OK"
 * with a JSON body or the bare "Status: 500 Internal Server Error". versions holds at
 * least one record; methods may be empty but not NULL (a NULL or empty list gives the bare
 * 500 reply). Returns 0 when a reply was written and flushed; 1 when nothing could be
 * written, or when writing or flushing standard output failed. */
KIVCGI_API int kivcgi_handle_request(const kivcgi_api_version *const *versions,
                                     const kivcgi_method *const *methods);

#ifdef __cplusplus
}
#endif

#endif /* KIVCGIJSON_H */
