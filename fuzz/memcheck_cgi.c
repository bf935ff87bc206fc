/* A small CGI program for scripts/valgrind: one call of kivcgi_handle_request with a service
 * whose methods reach every kind of outcome, run under memcheck. Its exit status is the
 * call's result. */
#include <kivcgijson.h>

#include <stddef.h>

static const kivcgi_api_version v1_0 = {1, 0};
static const kivcgi_api_version v2_1 = {2, 1};
static const kivcgi_api_version v1_4 = {1, 4};
static const kivcgi_api_version *const versions[] = {&v1_0, &v2_1, &v1_4, NULL};

/* Success with the params handed back. */
static int echo(json_t *params, json_t **result) {
    if (params != NULL)
        *result = json_incref(params);
    return 1;
}

/* Success with a value of its own. */
static int value(json_t *params, json_t **result) {
    (void)params;
    *result =
        json_pack("{s:s, s:[i, f, b, n]}", "text", "caf\xc3\xa9 \"quoted\"", "list", 1, 2.5, 1);
    return 1;
}

/* Failure with an error object. */
static int refuse(json_t *params, json_t **result) {
    (void)params;
    *result = kivcgi_create_error(KIVCGI_PREDEF_ERR_MSG[0].code, KIVCGI_PREDEF_ERR_MSG[0].message);
    return 0;
}

/* Failure with nothing: the bare 500 reply. */
static int broken(json_t *params, json_t **result) {
    (void)params;
    (void)result;
    return 0;
}

static const kivcgi_method_impl listing_impl = {KIVCGI_ACCESS_NONE, NULL};
static const kivcgi_method_impl echo_impl = {KIVCGI_ACCESS_NONE, echo};
static const kivcgi_method_impl value_impl = {KIVCGI_ACCESS_NONE, value};
static const kivcgi_method_impl refuse_impl = {KIVCGI_ACCESS_NONE, refuse};
static const kivcgi_method_impl broken_impl = {KIVCGI_ACCESS_NONE, broken};
static const kivcgi_method_impl admin_impl = {KIVCGI_ACCESS_ADMIN, value};

static const kivcgi_method_impl *get_listing(uint32_t major) {
    (void)major;
    return &listing_impl;
}
static const kivcgi_method_impl *get_echo(uint32_t major) {
    (void)major;
    return &echo_impl;
}
static const kivcgi_method_impl *get_value(uint32_t major) {
    return major == 2 ? &value_impl : NULL;
}
static const kivcgi_method_impl *get_refuse(uint32_t major) {
    (void)major;
    return &refuse_impl;
}
static const kivcgi_method_impl *get_broken(uint32_t major) {
    (void)major;
    return &broken_impl;
}
static const kivcgi_method_impl *get_admin(uint32_t major) {
    (void)major;
    return &admin_impl;
}

static const kivcgi_method m_listing = {"getSupportedVersions", get_listing};
static const kivcgi_method m_echo = {"echo", get_echo};
static const kivcgi_method m_value = {"value", get_value};
static const kivcgi_method m_refuse = {"refuse", get_refuse};
static const kivcgi_method m_broken = {"broken", get_broken};
static const kivcgi_method m_admin = {"admin", get_admin};
static const kivcgi_method *const methods[] = {&m_listing, &m_echo,  &m_value, &m_refuse,
                                               &m_broken,  &m_admin, NULL};

int main(void) {
    return kivcgi_handle_request(versions, methods);
}
