/* doc-service.cgi - the sample service that the examples of docs/protocol.md are run
 * against. Its methods are fixed (the document lists them); its version list comes from the
 * environment variable DOC_VERSIONS ("1.0,2.1": major.minor, in list order), so that each
 * example runs with the versions its "Setting:" line names. Log lines go to standard error
 * as "<level>: <message>". */
#include <kivcgijson.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_VERSIONS 16
#define HOSTNAME_MAX 63

/* echo: answers with its params unchanged, {} when it has none. Every major, any caller. */
static int echo(json_t *params, json_t **result) {
    if (params != NULL)
        *result = json_incref(params);
    return 1;
}

static int fail(const kivcgi_predef_error *error, json_t **result) {
    *result = kivcgi_create_error(error->code, error->message);
    return 0;
}

/* setHostname: {"hostname": text of 1 to 63 bytes}, answered with the same object. */
static int set_hostname(json_t *params, json_t **result) {
    json_t *hostname = json_object_get(params, "hostname");
    if (hostname == NULL)
        return fail(&KIVCGI_PREDEF_ERR_MSG[2], result); /* 4001 */
    if (!json_is_string(hostname))
        return fail(&KIVCGI_PREDEF_ERR_MSG[3], result); /* 4002 */
    size_t length = json_string_length(hostname);
    if (length == 0 || length > HOSTNAME_MAX)
        return fail(&KIVCGI_PREDEF_ERR_MSG[0], result); /* 1000 */
    *result = json_pack("{s:O}", "hostname", hostname);
    return 1;
}

/* failInternally: fails without an error object, so the request cannot be answered. */
static int fail_internally(json_t *params, json_t **result) {
    (void)params;
    (void)result;
    return 0;
}

static const kivcgi_method_impl supported_versions_impl = {KIVCGI_ACCESS_NONE, NULL};
static const kivcgi_method_impl echo_impl = {KIVCGI_ACCESS_NONE, echo};
static const kivcgi_method_impl set_hostname_impl = {KIVCGI_ACCESS_OPERATOR, set_hostname};
static const kivcgi_method_impl fail_internally_impl = {KIVCGI_ACCESS_NONE, fail_internally};

static const kivcgi_method_impl *supported_versions_get_impl(uint32_t major) {
    (void)major;
    return &supported_versions_impl;
}

static const kivcgi_method_impl *echo_get_impl(uint32_t major) {
    (void)major;
    return &echo_impl;
}

/* Major 2 and later only. */
static const kivcgi_method_impl *set_hostname_get_impl(uint32_t major) {
    return major >= 2 ? &set_hostname_impl : NULL;
}

static const kivcgi_method_impl *fail_internally_get_impl(uint32_t major) {
    (void)major;
    return &fail_internally_impl;
}

static const kivcgi_method supported_versions = {"getSupportedVersions",
                                                 supported_versions_get_impl};
static const kivcgi_method echo_method = {"echo", echo_get_impl};
static const kivcgi_method set_hostname_method = {"setHostname", set_hostname_get_impl};
static const kivcgi_method fail_internally_method = {"failInternally", fail_internally_get_impl};
static const kivcgi_method *const methods[] = {&supported_versions, &echo_method,
                                               &set_hostname_method, &fail_internally_method, NULL};

static void log_to_stderr(const gchar *domain, GLogLevelFlags level, const gchar *message,
                          gpointer data) {
    (void)domain;
    (void)data;
    if (level & G_LOG_LEVEL_WARNING)
        fprintf(stderr, "warning: %s\n", message);
    else
        fprintf(stderr, "level 0x%x: %s\n", (unsigned)(level & G_LOG_LEVEL_MASK), message);
}

int main(void) {
    static kivcgi_api_version records[MAX_VERSIONS];
    static const kivcgi_api_version *versions[MAX_VERSIONS + 1];
    const char *text = getenv("DOC_VERSIONS");
    size_t count = 0;
    while (text != NULL && *text != '\0' && count < MAX_VERSIONS) {
        char *end;
        records[count].major = (uint32_t)strtoul(text, &end, 10);
        if (*end != '.') {
            fprintf(stderr, "doc-service: bad DOC_VERSIONS\n");
            return 2;
        }
        records[count].minor = (uint32_t)strtoul(end + 1, &end, 10);
        versions[count] = &records[count];
        count++;
        text = *end == ',' ? end + 1 : end;
    }
    if (count == 0 || (text != NULL && *text != '\0')) {
        fprintf(stderr, "doc-service: DOC_VERSIONS must list 1 to %d versions\n", MAX_VERSIONS);
        return 2;
    }
    versions[count] = NULL;
    g_log_set_handler(NULL, G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION,
                      log_to_stderr, NULL);
    return kivcgi_handle_request(versions, methods);
}
