/* broken-service.cgi - a test-only CGI program whose one method cannot be answered: its
 * handler fails and leaves the result slot empty, which the library answers with the bare
 * "Status: 500 Internal Server Error" reply. The end-to-end tests serve it next to the
 * example to see how that reply reaches an HTTP client. */
#include <kivcgijson.h>

#include <stddef.h>

#ifdef BROKEN_SERVICE_FASTCGI
#include "fastcgi_serve.h"
#endif

static int fail_without_error(json_t *params, json_t **result) {
    (void)params;
    (void)result;
    return 0;
}

static const kivcgi_api_version version_1_0 = {1, 0};
static const kivcgi_api_version *const versions[] = {&version_1_0, NULL};

static const kivcgi_method_impl supported_versions_impl = {KIVCGI_ACCESS_NONE, NULL};
static const kivcgi_method_impl broken_impl = {KIVCGI_ACCESS_NONE, fail_without_error};

static const kivcgi_method_impl *supported_versions_get_impl(uint32_t major) {
    (void)major;
    return &supported_versions_impl;
}

static const kivcgi_method_impl *broken_get_impl(uint32_t major) {
    (void)major;
    return &broken_impl;
}

static const kivcgi_method supported_versions_method = {"getSupportedVersions",
                                                        supported_versions_get_impl};
static const kivcgi_method broken_method = {"failWithoutError", broken_get_impl};
static const kivcgi_method *const methods[] = {&supported_versions_method, &broken_method, NULL};

int main(void) {
#ifdef BROKEN_SERVICE_FASTCGI
    /* broken-service.fcgi: the same tables, served by one FastCGI process, which must go on
     * answering after a bare 500. */
    return fastcgi_serve(versions, methods);
#else
    return kivcgi_handle_request(versions, methods);
#endif
}
