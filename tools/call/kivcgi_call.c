/*
 * kivcgi-call: calls methods of a JSON API served by a libkivcgijson program, from a shell
 * script or a cron job.
 *
 *     kivcgi-call [options] URL METHOD [PARAMS-JSON]     one call: prints its "data"
 *     kivcgi-call [options] --batch FILE URL             the requests of FILE in one POST
 *
 * It first asks the service for its versions (getSupportedVersions) and agrees a version
 * the way the JavaScript client of clients/js does: of the major versions the caller
 * accepts (--major; by default every one) and the service lists, the highest, and under it
 * the first version the service lists of that major, which is the version the service
 * answers under; major 0 only when it is the service's highest. Then it sends the call, or
 * the batch as one JSON array, under that version, and checks that each reply answers its
 * request (method and context echoed).
 *
 * What can go wrong has an exit status of its own, for scripts (kivcgi-call(1)):
 *   0 data, 1 an error object of the service, 2 a wrong command line, 3 error 2001 (access
 *   forbidden), 4 an HTTP status of the web server (401, 403, 404, 413, 415, 502, ...),
 *   5 the bare HTTP 500 of a service that could not answer, 6 a reply that is not JSON or
 *   not the answer to the request, 7 no reply within the time limit, 8 no HTTP exchange
 *   at all, 9 no common major version.
 *
 * C with libcurl and Jansson rather than a script: it runs where Python does not, on a
 * device image built with the library (Jansson is there already, libcurl is small and
 * common), cross-builds with the rest of the tree, and starts in a few milliseconds, which
 * a loop in a shell script notices.
 */
#define _POSIX_C_SOURCE 200809L

#include <curl/curl.h>
#include <jansson.h>

#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#ifndef KIVCGI_CALL_VERSION
#define KIVCGI_CALL_VERSION "unknown"
#endif

enum exit_status {
    EXIT_DATA = 0,
    EXIT_API_ERROR = 1,
    EXIT_USAGE = 2,
    EXIT_FORBIDDEN = 3,
    EXIT_HTTP = 4,
    EXIT_SERVER_FAILURE = 5,
    EXIT_REPLY = 6,
    EXIT_TIMEOUT = 7,
    EXIT_NETWORK = 8,
    EXIT_VERSION = 9,
};

#define LISTING "getSupportedVersions"
#define ACCESS_FORBIDDEN 2001
#define MAX_MAJORS 64
#define BODY_EXCERPT 160

/* The error codes of the catalogue, by the names the clients use for them. */
static const struct {
    int code;
    const char *name;
} error_names[] = {
    {1000, "INVALID_PARAMETER_VALUE"},
    {2000, "FAILED_TO_ALLOCATE_MEMORY"},
    {2001, "ACCESS_FORBIDDEN"},
    {2002, "HTTP_METHOD_NOT_SUPPORTED"},
    {2003, "API_VERSION_NOT_SUPPORTED"},
    {2004, "METHOD_NOT_SUPPORTED"},
    {4000, "INVALID_JSON"},
    {4001, "MISSING_PARAMETER"},
    {4002, "WRONG_PARAMETER_TYPE"},
    {8000, "INTERNAL_ERROR"},
    {8002, "GENERIC_ERROR"},
};

static const char *error_name(json_int_t code) {
    for (size_t i = 0; i < sizeof error_names / sizeof error_names[0]; i++)
        if (error_names[i].code == code)
            return error_names[i].name;
    return NULL;
}

struct options {
    const char *url;
    const char *method;
    const char *params;
    const char *batch;
    const char *user;
    const char *token;
    const char *token_file;
    const char *cookie;
    const char *cookie_file;
    const char *netrc_file;
    const char *cacert;
    const char *context;
    struct curl_slist *headers;
    uint32_t majors[MAX_MAJORS];
    size_t major_count;
    long timeout_ms;
    bool raw;
    bool verbose;
    bool no_proxy;
};

/* A failure: its exit status, and the message printed with it. */
struct failure {
    int status;
    char message[1024];
};

static int fail(struct failure *failure, int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(failure->message, sizeof failure->message, format, args);
    va_end(args);
    failure->status = status;
    return status;
}

struct buffer {
    char *data;
    size_t size;
    bool failed;
};

static size_t collect(char *data, size_t size, size_t count, void *user) {
    struct buffer *buffer = user;
    size_t length = size * count;
    char *grown = realloc(buffer->data, buffer->size + length + 1);
    if (grown == NULL) {
        buffer->failed = true;
        return 0;
    }
    memcpy(grown + buffer->size, data, length);
    buffer->data = grown;
    buffer->size += length;
    buffer->data[buffer->size] = '\0';
    return length;
}

/* The start of TEXT, for a message: at most BODY_EXCERPT bytes on one line. */
static void excerpt(const char *text, size_t size, char *out, size_t out_size) {
    size_t n = 0;
    for (size_t i = 0; i < size && i < BODY_EXCERPT && n + 4 < out_size; i++) {
        unsigned char c = (unsigned char)text[i];
        out[n++] = (c == '\n' || c == '\r' || c == '\t') ? ' ' : (c < 0x20 ? '?' : (char)c);
    }
    if (size > BODY_EXCERPT && n + 4 < out_size) {
        memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n] = '\0';
}

/* JSON text of VALUE for a message or the output (the library's own spacing). */
static char *dump(const json_t *value) {
    return json_dumps(value, JSON_ENCODE_ANY | JSON_PRESERVE_ORDER);
}

struct client {
    CURL *curl;
    struct curl_slist *headers;
    const struct options *options;
    unsigned long contexts;
    char api_version[32];
};

/* One POST of PAYLOAD; on success *reply holds the parsed JSON of a 200 JSON reply. */
static int post(struct client *client, const json_t *payload, json_t **reply,
                struct failure *failure) {
    struct buffer body = {NULL, 0, false};
    char *text = json_dumps(payload, JSON_COMPACT);
    if (text == NULL)
        return fail(failure, EXIT_USAGE, "cannot encode the request");
    CURL *curl = client->curl;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)strlen(text));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode done = curl_easy_perform(curl);
    free(text);
    int status = EXIT_DATA;
    if (done == CURLE_OPERATION_TIMEDOUT) {
        status = fail(failure, EXIT_TIMEOUT, "no reply within %ld ms", client->options->timeout_ms);
    } else if (done != CURLE_OK || body.failed) {
        status = fail(failure, EXIT_NETWORK, "network failure: %s",
                      body.failed ? "out of memory" : curl_easy_strerror(done));
    } else {
        long code = 0;
        char *type = NULL;
        char start[BODY_EXCERPT + 8];
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        excerpt(body.data ? body.data : "", body.size, start, sizeof start);
        size_t type_length = type ? strcspn(type, "; \t") : 0;
        json_error_t error;
        if (code == 500 && body.size == 0) {
            status = fail(failure, EXIT_SERVER_FAILURE,
                          "the service could not answer (HTTP 500 without a body)");
        } else if (code != 200) {
            status = fail(failure, EXIT_HTTP, "HTTP %ld from the web server%s%s", code,
                          body.size ? ": " : "", start);
        } else if (type == NULL || type_length != strlen("application/json") ||
                   strncasecmp(type, "application/json", type_length) != 0) {
            status = fail(failure, EXIT_REPLY, "the reply is not JSON (Content-Type: %s)%s%s",
                          type ? type : "none", body.size ? ": " : "", start);
        } else if (body.size == 0) {
            status = fail(failure, EXIT_REPLY, "the reply is empty");
        } else if ((*reply = json_loadb(body.data, body.size, 0, &error)) == NULL) {
            status = fail(failure, EXIT_REPLY, "the reply is not valid JSON (%s): %s", error.text,
                          start);
        }
    }
    free(body.data);
    return status;
}

/* One response envelope against what was sent: EXIT_DATA with *outcome its "data",
 * EXIT_API_ERROR or EXIT_FORBIDDEN with *outcome its "error", or EXIT_REPLY. */
static int settle(const json_t *envelope, const char *method, const char *context, json_t **outcome,
                  struct failure *failure) {
    const json_t *data = json_object_get(envelope, "data");
    const json_t *error = json_object_get(envelope, "error");
    const char *answered = json_string_value(json_object_get(envelope, "method"));
    const json_t *echoed = json_object_get(envelope, "context");
    if (!json_is_object(envelope) || !json_is_string(json_object_get(envelope, "apiVersion")) ||
        answered == NULL || (data == NULL) == (error == NULL)) {
        char *text = dump(envelope);
        fail(failure, EXIT_REPLY, "%s: the reply is not a response envelope: %.300s", method,
             text ? text : "");
        free(text);
        return EXIT_REPLY;
    }
    if (strcmp(answered, method) != 0)
        return fail(failure, EXIT_REPLY, "%s: the reply answers method \"%s\"", method, answered);
    if (context != NULL &&
        (!json_is_string(echoed) || strcmp(json_string_value(echoed), context) != 0))
        return fail(failure, EXIT_REPLY, "%s: the reply does not echo the context \"%s\"", method,
                    context);
    if (data != NULL) {
        *outcome = json_incref((json_t *)data);
        return EXIT_DATA;
    }
    *outcome = json_incref((json_t *)error);
    const json_t *code = json_object_get(error, "code");
    return json_is_integer(code) && json_integer_value(code) == ACCESS_FORBIDDEN ? EXIT_FORBIDDEN
                                                                                 : EXIT_API_ERROR;
}

/* "2001 ACCESS_FORBIDDEN: Access forbidden." for an error value. */
static void describe_error(const json_t *error, char *out, size_t size) {
    const json_t *code = json_object_get(error, "code");
    const char *message = json_string_value(json_object_get(error, "message"));
    if (!json_is_object(error)) {
        char *text = dump(error);
        snprintf(out, size, "an error that is no object: %.300s", text ? text : "");
        free(text);
        return;
    }
    const char *name = json_is_integer(code) ? error_name(json_integer_value(code)) : NULL;
    char number[32] = "(no code)";
    if (json_is_integer(code))
        snprintf(number, sizeof number, "%" JSON_INTEGER_FORMAT, json_integer_value(code));
    snprintf(out, size, "%s%s%s%s%s", number, name ? " " : "", name ? name : "",
             message ? ": " : "", message ? message : "");
}

/* A reply to the body as a whole (the service refused it before reading any request):
 * "method": "unknown", no context, an error. */
static bool top_level(const json_t *reply) {
    const char *method = json_string_value(json_object_get(reply, "method"));
    return json_is_object(reply) && method != NULL && strcmp(method, "unknown") == 0 &&
           json_object_get(reply, "context") == NULL && json_object_get(reply, "error") != NULL;
}

static int refused_whole(const json_t *reply, const char *what, struct failure *failure) {
    char text[1200];
    describe_error(json_object_get(reply, "error"), text, sizeof text);
    const json_t *code = json_object_get(json_object_get(reply, "error"), "code");
    int status = json_is_integer(code) && json_integer_value(code) == ACCESS_FORBIDDEN
                     ? EXIT_FORBIDDEN
                     : EXIT_API_ERROR;
    return fail(failure, status, "%s: error %s", what, text);
}

static void next_context(struct client *client, char *out, size_t size) {
    snprintf(out, size, "kc%lu", ++client->contexts);
}

/* "M.m" -> M, or -1 when the text is not a version of the listing. */
static long long major_of(const char *version) {
    char *end;
    if (version == NULL || *version < '0' || *version > '9')
        return -1;
    errno = 0;
    unsigned long long major = strtoull(version, &end, 10);
    if (errno != 0 || *end != '.' || end[1] < '0' || end[1] > '9' || major > UINT32_MAX)
        return -1;
    const char *minor = end + 1;
    strtoull(minor, &end, 10);
    if (errno != 0 || *end != '\0')
        return -1;
    return (long long)major;
}

static bool accepted(const struct options *options, long long major) {
    if (options->major_count == 0)
        return true;
    for (size_t i = 0; i < options->major_count; i++)
        if (options->majors[i] == major)
            return true;
    return false;
}

/* getSupportedVersions, then the version to speak (client->api_version). */
static int negotiate(struct client *client, struct failure *failure) {
    char context[32];
    next_context(client, context, sizeof context);
    json_t *request = json_pack("{s:s, s:s}", "method", LISTING, "context", context);
    json_t *reply = NULL, *listing = NULL;
    int status = request ? post(client, request, &reply, failure)
                         : fail(failure, EXIT_USAGE, "out of memory");
    if (status == EXIT_DATA) {
        if (top_level(reply)) {
            status = refused_whole(reply, LISTING, failure);
        } else {
            status = settle(reply, LISTING, context, &listing, failure);
            if (status == EXIT_API_ERROR || status == EXIT_FORBIDDEN) {
                char text[1200];
                describe_error(listing, text, sizeof text);
                fail(failure, status, "%s: error %s", LISTING, text);
            }
        }
    }
    if (status == EXIT_DATA) {
        const json_t *versions = json_object_get(listing, "apiVersions");
        size_t i, best = SIZE_MAX;
        long long highest = -1, best_major = -1;
        const json_t *version;
        bool readable = json_is_array(versions);
        json_array_foreach(versions, i, version) {
            long long major = major_of(json_string_value(version));
            readable = readable && major >= 0;
            highest = major > highest ? major : highest;
        }
        if (!readable) {
            char *text = dump(listing);
            status = fail(failure, EXIT_REPLY, "%s did not answer with a list of versions: %.300s",
                          LISTING, text ? text : "");
            free(text);
        } else {
            json_array_foreach(versions, i, version) {
                long long major = major_of(json_string_value(version));
                if (!accepted(client->options, major) || (major == 0 && highest != 0))
                    continue;
                if (best == SIZE_MAX || major > best_major) {
                    best = i;
                    best_major = major;
                }
            }
            char listed[512] = "", asked[512] = "";
            size_t used = 0;
            json_array_foreach(versions, i, version) {
                used +=
                    (size_t)snprintf(listed + used, used < sizeof listed ? sizeof listed - used : 0,
                                     "%s%s", i ? ", " : "", json_string_value(version));
                if (used >= sizeof listed)
                    break;
            }
            used = 0;
            for (i = 0; i < client->options->major_count && used < sizeof asked; i++)
                used += (size_t)snprintf(asked + used, sizeof asked - used, "%s%" PRIu32,
                                         i ? ", " : "", client->options->majors[i]);
            if (best == SIZE_MAX) {
                status =
                    fail(failure, EXIT_VERSION,
                         "no common API major version: the service supports %s, the "
                         "call accepts major %s",
                         *listed ? listed : "none", client->options->major_count ? asked : "any");
            } else {
                snprintf(client->api_version, sizeof client->api_version, "%s",
                         json_string_value(json_array_get(versions, best)));
                if (client->options->verbose)
                    fprintf(stderr, "kivcgi-call: the service lists %s; speaking %s\n", listed,
                            client->api_version);
            }
        }
    }
    json_decref(listing);
    json_decref(reply);
    json_decref(request);
    return status;
}

/* A request envelope for METHOD under the negotiated version; PARAMS is borrowed. */
static json_t *envelope(struct client *client, const char *method, json_t *params,
                        const char *context, char *context_out, size_t context_size) {
    if (context == NULL) {
        next_context(client, context_out, context_size);
        context = context_out;
    } else {
        snprintf(context_out, context_size, "%s", context);
    }
    json_t *request = json_pack("{s:s, s:s, s:s}", "apiVersion", client->api_version, "context",
                                context, "method", method);
    if (request != NULL && params != NULL && json_object_set(request, "params", params) != 0) {
        json_decref(request);
        return NULL;
    }
    return request;
}

static int print_json(const json_t *value, FILE *out) {
    char *text = dump(value);
    if (text == NULL)
        return -1;
    int written = fprintf(out, "%s\n", text);
    free(text);
    return written < 0 ? -1 : 0;
}

/* PARAMS-JSON, read before anything is sent: *params a new reference, or NULL for none. */
static int parse_params(const char *text, json_t **params, struct failure *failure) {
    json_error_t error;
    if (text == NULL)
        return EXIT_DATA;
    *params = json_loads(text, JSON_DECODE_ANY, &error);
    if (*params == NULL)
        return fail(failure, EXIT_USAGE, "PARAMS-JSON is not JSON: %s", error.text);
    if (!json_is_object(*params) && !json_is_array(*params)) {
        json_decref(*params);
        *params = NULL;
        return fail(failure, EXIT_USAGE, "PARAMS-JSON must be an object or an array");
    }
    return EXIT_DATA;
}

/* One call of METHOD with PARAMS (borrowed; NULL for none). */
static int call_one(struct client *client, json_t *params, struct failure *failure) {
    const struct options *options = client->options;
    char context[256];
    json_t *request =
        envelope(client, options->method, params, options->context, context, sizeof context);
    if (request == NULL)
        return fail(failure, EXIT_USAGE, "out of memory");
    json_t *reply = NULL, *outcome = NULL;
    int status = post(client, request, &reply, failure);
    if (status == EXIT_DATA) {
        if (top_level(reply))
            status = refused_whole(reply, options->method, failure);
        else
            status = settle(reply, options->method, context, &outcome, failure);
    }
    if (status == EXIT_DATA) {
        if (print_json(options->raw ? reply : outcome, stdout) != 0 || fflush(stdout) != 0)
            status = fail(failure, EXIT_USAGE, "cannot write the output: %s", strerror(errno));
    } else if ((status == EXIT_API_ERROR || status == EXIT_FORBIDDEN) && outcome != NULL) {
        char text[1200];
        describe_error(outcome, text, sizeof text);
        fail(failure, status, "%s: error %s", options->method, text);
        if (options->raw)
            print_json(reply, stdout);
    }
    json_decref(outcome);
    json_decref(reply);
    json_decref(request);
    return status;
}

/* The requests of a batch file: a JSON array of request objects, or one per line (blank
 * lines and lines that start with # skipped). Returns a new array, or NULL. */
static json_t *read_batch(const char *path, struct failure *failure) {
    FILE *file = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (file == NULL) {
        fail(failure, EXIT_USAGE, "%s: %s", path, strerror(errno));
        return NULL;
    }
    struct buffer text = {NULL, 0, false};
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        collect(chunk, 1, n, &text);
    bool read_error = ferror(file) != 0;
    if (file != stdin)
        fclose(file);
    if (read_error || text.failed) {
        free(text.data);
        fail(failure, EXIT_USAGE, "%s: cannot read it", path);
        return NULL;
    }
    json_error_t error;
    json_t *requests = text.data ? json_loads(text.data, 0, &error) : NULL;
    if (json_is_object(requests)) { /* a file of one request */
        json_t *one = json_array();
        if (one == NULL || json_array_append_new(one, requests) != 0) {
            json_decref(one);
            free(text.data);
            fail(failure, EXIT_USAGE, "out of memory");
            return NULL;
        }
        requests = one;
    }
    if (requests != NULL && !json_is_array(requests)) {
        json_decref(requests);
        free(text.data);
        fail(failure, EXIT_USAGE, "%s: a JSON array of requests, or one request per line", path);
        return NULL;
    }
    if (requests == NULL) {
        requests = json_array();
        int line_number = 0;
        char *save = NULL;
        for (char *line = text.data ? strtok_r(text.data, "\n", &save) : NULL; line != NULL;
             line = strtok_r(NULL, "\n", &save)) {
            line_number++;
            const char *start = line + strspn(line, " \t\r");
            if (*start == '\0' || *start == '#')
                continue;
            json_t *request = json_loads(start, 0, &error);
            if (request == NULL) {
                fail(failure, EXIT_USAGE, "%s: a request is not JSON: %s", path, error.text);
                json_decref(requests);
                free(text.data);
                return NULL;
            }
            json_array_append_new(requests, request);
        }
    }
    free(text.data);
    if (json_array_size(requests) == 0) {
        fail(failure, EXIT_USAGE, "%s: no requests", path);
        json_decref(requests);
        return NULL;
    }
    size_t i;
    const json_t *request;
    json_array_foreach(requests, i, request) {
        const json_t *params = json_object_get(request, "params");
        const json_t *context = json_object_get(request, "context");
        if (!json_is_object(request) || !json_is_string(json_object_get(request, "method")) ||
            (params != NULL && !json_is_object(params) && !json_is_array(params)) ||
            (context != NULL && !json_is_string(context))) {
            fail(failure, EXIT_USAGE,
                 "%s: request %zu: an object with a \"method\" text and, when given, "
                 "\"params\" (an object or an array) and a \"context\" text",
                 path, i);
            json_decref(requests);
            return NULL;
        }
    }
    return requests;
}

/* The requests of the batch file (borrowed), sent as one batch. */
static int call_batch(struct client *client, const json_t *requests, struct failure *failure) {
    size_t count = json_array_size(requests), i;
    json_t *sent = json_array();
    char(*contexts)[256] = calloc(count, sizeof *contexts);
    const json_t *request;
    int status = sent && contexts ? EXIT_DATA : fail(failure, EXIT_USAGE, "out of memory");
    json_array_foreach(requests, i, request) {
        if (status != EXIT_DATA)
            break;
        const char *method = json_string_value(json_object_get(request, "method"));
        json_t *params = json_object_get(request, "params");
        const json_t *context = json_object_get(request, "context");
        json_t *one = envelope(client, method, params, json_string_value(context), contexts[i],
                               sizeof contexts[i]);
        if (one == NULL || json_array_append_new(sent, one) != 0)
            status = fail(failure, EXIT_USAGE, "out of memory");
    }
    json_t *reply = NULL;
    if (status == EXIT_DATA)
        status = post(client, sent, &reply, failure);
    if (status == EXIT_DATA && !json_is_array(reply)) {
        if (top_level(reply))
            status = refused_whole(reply, "the batch", failure);
        else
            status = fail(failure, EXIT_REPLY, "the reply to a batch is not an array");
    } else if (status == EXIT_DATA && json_array_size(reply) != count) {
        status = fail(failure, EXIT_REPLY, "the reply holds %zu responses for %zu requests",
                      json_array_size(reply), count);
    }
    if (status == EXIT_DATA && client->options->raw) {
        print_json(reply, stdout);
        const json_t *answer;
        json_array_foreach(reply, i, answer) {
            json_t *outcome = NULL;
            int one = settle(answer,
                             json_string_value(json_object_get(json_array_get(sent, i), "method")),
                             contexts[i], &outcome, failure);
            json_decref(outcome);
            if (one != EXIT_DATA && status == EXIT_DATA)
                status = one;
        }
    } else if (status == EXIT_DATA) {
        /* One line per request: METHOD, "data" or the error's code and name, and the JSON. */
        const json_t *answer;
        int first_failure = EXIT_DATA;
        json_array_foreach(reply, i, answer) {
            const char *method =
                json_string_value(json_object_get(json_array_get(sent, i), "method"));
            json_t *outcome = NULL;
            int one = settle(answer, method, contexts[i], &outcome, failure);
            if (one == EXIT_REPLY) {
                status = EXIT_REPLY;
                break;
            }
            char *text = dump(outcome);
            if (one == EXIT_DATA) {
                printf("%s\tdata\t%s\n", method, text ? text : "");
            } else {
                const json_t *code = json_object_get(outcome, "code");
                const char *name =
                    json_is_integer(code) ? error_name(json_integer_value(code)) : NULL;
                if (json_is_integer(code))
                    printf("%s\t%" JSON_INTEGER_FORMAT "%s%s\t%s\n", method,
                           json_integer_value(code), name ? " " : "", name ? name : "",
                           text ? text : "");
                else
                    printf("%s\terror\t%s\n", method, text ? text : "");
                if (first_failure == EXIT_DATA) {
                    first_failure = one;
                    char described[1200];
                    describe_error(outcome, described, sizeof described);
                    fail(failure, one, "%s: error %s", method, described);
                }
            }
            free(text);
            json_decref(outcome);
        }
        if (status == EXIT_DATA)
            status = first_failure;
        if (fflush(stdout) != 0)
            status = fail(failure, EXIT_USAGE, "cannot write the output: %s", strerror(errno));
    }
    json_decref(reply);
    json_decref(sent);
    free(contexts);
    return status;
}

static void usage(FILE *out) {
    fputs("usage: kivcgi-call [options] URL METHOD [PARAMS-JSON]\n"
          "       kivcgi-call [options] --batch FILE URL\n"
          "\n"
          "Calls a method of a JSON API served by a libkivcgijson program and prints its\n"
          "data (or, for --batch, one line per request: METHOD, data or the error, JSON).\n"
          "\n"
          "  -m, --major N[,N...]     the major versions the caller accepts (default: any)\n"
          "  -b, --batch FILE         the requests of FILE (a JSON array, or one per line;\n"
          "                           - for standard input) in one POST\n"
          "  -c, --context TEXT       the context of the call (default: one made up)\n"
          "  -u, --user USER[:PASS]   HTTP Basic auth (without :PASS: from KIVCGI_PASSWORD)\n"
          "      --netrc-file FILE    Basic auth from a .netrc file\n"
          "      --token TOKEN        Authorization: Bearer TOKEN\n"
          "      --token-file FILE    the bearer token from FILE (first line)\n"
          "      --cookie TEXT        a Cookie header (NAME=VALUE; ...)\n"
          "      --cookie-file FILE   cookies from FILE (a cookie jar or Set-Cookie lines)\n"
          "  -H, --header 'NAME: VALUE'  one more request header (repeatable)\n"
          "      --cacert FILE        trust the TLS certificates of FILE\n"
          "      --no-proxy           ignore http_proxy and the like\n"
          "  -t, --timeout SECONDS    limit of each request (default 30; 0: none)\n"
          "  -r, --raw                print the whole reply JSON instead of the data\n"
          "  -v, --verbose            say which version was agreed, on standard error\n"
          "      --version, --help\n"
          "\n"
          "Exit status: 0 data, 1 the service's error, 2 usage, 3 access forbidden (2001),\n"
          "4 HTTP error of the web server, 5 HTTP 500 without a body, 6 a reply that does not\n"
          "answer, 7 time-out, 8 network failure, 9 no common major version.\n",
          out);
}

static bool parse_majors(struct options *options, const char *text) {
    const char *p = text;
    while (*p != '\0') {
        char *end;
        if (*p < '0' || *p > '9')
            return false;
        errno = 0;
        unsigned long long major = strtoull(p, &end, 10);
        if (errno != 0 || major > UINT32_MAX || options->major_count == MAX_MAJORS ||
            (*end != ',' && *end != '\0'))
            return false;
        options->majors[options->major_count++] = (uint32_t)major;
        p = *end == ',' ? end + 1 : end;
        if (*end == ',' && *p == '\0')
            return false;
    }
    return p != text;
}

/* The first line of FILE, in a buffer of the caller's. */
static bool first_line(const char *path, char *out, size_t size) {
    FILE *file = fopen(path, "r");
    if (file == NULL)
        return false;
    bool got = fgets(out, (int)size, file) != NULL;
    fclose(file);
    if (got)
        out[strcspn(out, "\r\n")] = '\0';
    return got && *out != '\0';
}

enum {
    OPT_NETRC = 256,
    OPT_TOKEN,
    OPT_TOKEN_FILE,
    OPT_COOKIE,
    OPT_COOKIE_FILE,
    OPT_CACERT,
    OPT_NO_PROXY,
    OPT_VERSION,
};

static int parse_options(int argc, char **argv, struct options *options, struct failure *failure) {
    static const struct option longs[] = {
        {"major", required_argument, NULL, 'm'},
        {"batch", required_argument, NULL, 'b'},
        {"context", required_argument, NULL, 'c'},
        {"user", required_argument, NULL, 'u'},
        {"netrc-file", required_argument, NULL, OPT_NETRC},
        {"token", required_argument, NULL, OPT_TOKEN},
        {"token-file", required_argument, NULL, OPT_TOKEN_FILE},
        {"cookie", required_argument, NULL, OPT_COOKIE},
        {"cookie-file", required_argument, NULL, OPT_COOKIE_FILE},
        {"header", required_argument, NULL, 'H'},
        {"cacert", required_argument, NULL, OPT_CACERT},
        {"no-proxy", no_argument, NULL, OPT_NO_PROXY},
        {"timeout", required_argument, NULL, 't'},
        {"raw", no_argument, NULL, 'r'},
        {"verbose", no_argument, NULL, 'v'},
        {"version", no_argument, NULL, OPT_VERSION},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    options->timeout_ms = 30000;
    int option;
    while ((option = getopt_long(argc, argv, "+m:b:c:u:H:t:rvh", longs, NULL)) != -1) {
        switch (option) {
        case 'm':
            if (!parse_majors(options, optarg))
                return fail(failure, EXIT_USAGE, "--major %s: major version numbers, e.g. 1,2",
                            optarg);
            break;
        case 'b':
            options->batch = optarg;
            break;
        case 'c':
            options->context = optarg;
            break;
        case 'u':
            options->user = optarg;
            break;
        case OPT_NETRC:
            options->netrc_file = optarg;
            break;
        case OPT_TOKEN:
            options->token = optarg;
            break;
        case OPT_TOKEN_FILE:
            options->token_file = optarg;
            break;
        case OPT_COOKIE:
            options->cookie = optarg;
            break;
        case OPT_COOKIE_FILE:
            options->cookie_file = optarg;
            break;
        case 'H': {
            if (strchr(optarg, ':') == NULL || *optarg == ':')
                return fail(failure, EXIT_USAGE, "--header %s: NAME: VALUE", optarg);
            struct curl_slist *more = curl_slist_append(options->headers, optarg);
            if (more == NULL)
                return fail(failure, EXIT_USAGE, "out of memory");
            options->headers = more;
            break;
        }
        case OPT_CACERT:
            options->cacert = optarg;
            break;
        case OPT_NO_PROXY:
            options->no_proxy = true;
            break;
        case 't': {
            char *end;
            errno = 0;
            double seconds = strtod(optarg, &end);
            if (errno != 0 || *end != '\0' || end == optarg || !(seconds >= 0) ||
                seconds > 86400.0 * 365)
                return fail(failure, EXIT_USAGE, "--timeout %s: seconds, 0 for none", optarg);
            options->timeout_ms = (long)(seconds * 1000);
            if (seconds > 0 && options->timeout_ms == 0)
                options->timeout_ms = 1;
            break;
        }
        case 'r':
            options->raw = true;
            break;
        case 'v':
            options->verbose = true;
            break;
        case OPT_VERSION:
            printf("kivcgi-call %s (%s)\n", KIVCGI_CALL_VERSION, curl_version());
            exit(EXIT_DATA);
        case 'h':
            usage(stdout);
            exit(EXIT_DATA);
        default:
            usage(stderr);
            return fail(failure, EXIT_USAGE, "unknown option");
        }
    }
    int left = argc - optind;
    if (options->batch != NULL) {
        if (left != 1)
            return fail(failure, EXIT_USAGE, "with --batch FILE, give the URL alone");
        if (options->context != NULL)
            return fail(failure, EXIT_USAGE,
                        "--context is for one call; a batch file gives "
                        "each request's own");
        options->url = argv[optind];
    } else {
        if (left < 2 || left > 3) {
            usage(stderr);
            return fail(failure, EXIT_USAGE, "give URL and METHOD (and PARAMS-JSON)");
        }
        options->url = argv[optind];
        options->method = argv[optind + 1];
        options->params = left == 3 ? argv[optind + 2] : NULL;
    }
    int logins = (options->user != NULL) + (options->netrc_file != NULL);
    int tokens = (options->token != NULL) + (options->token_file != NULL);
    if (logins > 1 || tokens > 1)
        return fail(failure, EXIT_USAGE, "give --user or --netrc-file, --token or --token-file");
    return EXIT_DATA;
}

static int setup(struct client *client, struct failure *failure) {
    const struct options *options = client->options;
    CURL *curl = client->curl;
    struct curl_slist *headers = NULL;
    static const char *const fixed[] = {"Content-Type: application/json",
                                        "Accept: application/json",
                                        /* no "100 Continue" round for bodies over 1 KiB */
                                        "Expect:"};
    for (size_t i = 0; i < sizeof fixed / sizeof fixed[0]; i++)
        headers = curl_slist_append(headers, fixed[i]);
    char bearer[4096];
    if (options->token != NULL || options->token_file != NULL) {
        char token[4000];
        if (options->token_file != NULL) {
            if (!first_line(options->token_file, token, sizeof token))
                return fail(failure, EXIT_USAGE, "--token-file %s: no token in it",
                            options->token_file);
        } else {
            snprintf(token, sizeof token, "%s", options->token);
        }
        snprintf(bearer, sizeof bearer, "Authorization: Bearer %s", token);
        headers = curl_slist_append(headers, bearer);
    }
    for (const struct curl_slist *h = options->headers; h != NULL; h = h->next)
        headers = curl_slist_append(headers, h->data);
    if (headers == NULL)
        return fail(failure, EXIT_USAGE, "out of memory");
    client->headers = headers;
    curl_easy_setopt(curl, CURLOPT_URL, options->url);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kivcgi-call/" KIVCGI_CALL_VERSION);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options->timeout_ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (options->no_proxy)
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (options->cacert != NULL)
        curl_easy_setopt(curl, CURLOPT_CAINFO, options->cacert);
    if (options->user != NULL) {
        const char *colon = strchr(options->user, ':');
        char name[512];
        const char *password = colon ? colon + 1 : getenv("KIVCGI_PASSWORD");
        if (password == NULL)
            return fail(failure, EXIT_USAGE,
                        "--user %s: no password (USER:PASSWORD, or set KIVCGI_PASSWORD)",
                        options->user);
        size_t length = colon ? (size_t)(colon - options->user) : strlen(options->user);
        if (length == 0 || length >= sizeof name)
            return fail(failure, EXIT_USAGE, "--user: no user name");
        memcpy(name, options->user, length);
        name[length] = '\0';
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, name);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password);
    }
    if (options->netrc_file != NULL) {
        curl_easy_setopt(curl, CURLOPT_NETRC, (long)CURL_NETRC_REQUIRED);
        curl_easy_setopt(curl, CURLOPT_NETRC_FILE, options->netrc_file);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
    }
    if (options->cookie != NULL)
        curl_easy_setopt(curl, CURLOPT_COOKIE, options->cookie);
    if (options->cookie_file != NULL) {
        FILE *check = fopen(options->cookie_file, "r");
        if (check == NULL)
            return fail(failure, EXIT_USAGE, "--cookie-file %s: %s", options->cookie_file,
                        strerror(errno));
        fclose(check);
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, options->cookie_file);
    }
    return EXIT_DATA;
}

int main(int argc, char **argv) {
    struct options options = {0};
    struct failure failure = {EXIT_DATA, ""};
    int status = parse_options(argc, argv, &options, &failure);
    struct client client = {NULL, NULL, &options, 0, ""};
    json_t *params = NULL, *requests = NULL;
    if (status == EXIT_DATA && options.batch != NULL) {
        requests = read_batch(options.batch, &failure);
        status = requests != NULL ? EXIT_DATA : failure.status;
    } else if (status == EXIT_DATA) {
        status = parse_params(options.params, &params, &failure);
    }
    if (status == EXIT_DATA && curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        status = fail(&failure, EXIT_USAGE, "libcurl cannot start");
    if (status == EXIT_DATA) {
        client.curl = curl_easy_init();
        status = client.curl ? setup(&client, &failure)
                             : fail(&failure, EXIT_USAGE, "libcurl cannot start");
        if (status == EXIT_DATA)
            status = negotiate(&client, &failure);
        if (status == EXIT_DATA)
            status = requests != NULL ? call_batch(&client, requests, &failure)
                                      : call_one(&client, params, &failure);
        curl_easy_cleanup(client.curl);
        curl_slist_free_all(client.headers);
        curl_global_cleanup();
    }
    curl_slist_free_all(options.headers);
    json_decref(params);
    json_decref(requests);
    if (status != EXIT_DATA)
        fprintf(stderr, "kivcgi-call: %s\n", failure.message);
    return status;
}
