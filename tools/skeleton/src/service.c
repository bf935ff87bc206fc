/* @NAME@: the API. One version, 1.0, and one method per access level:
 *
 *   getInfo    level 0, everyone          what the service is
 *   whoAmI     level 1, anonymous and up  the caller's account
 *   getStatus  level 2, viewer and up     the service's state
 *   setMode    level 3, operator and up   params {"mode": "normal" or "eco"}
 *   restart    level 4, admin             work that needs root, done by a helper
 *
 * plus the library's own getSupportedVersions. The library works out the caller's level
 * from the account the process runs as and the groups "admin", "operator" and "viewer",
 * and refuses a caller below a method's level (error 2001) before the handler runs. */
#define _POSIX_C_SOURCE 200809L /* getpwuid */

#include "service.h"

#include <kivcgijson.h>

#include <pwd.h>
#include <stddef.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Positions in KIVCGI_PREDEF_ERR_MSG. */
enum { ERR_INVALID_VALUE = 0, ERR_NO_MEMORY, ERR_MISSING, ERR_WRONG_TYPE, ERR_INTERNAL };

/* Stores a predefined error in the result slot and returns the handler's failure value.
 * When even the error object cannot be made, the slot stays NULL: the bare 500 reply. */
static int fail(int which, json_t **result) {
    *result = kivcgi_create_error(KIVCGI_PREDEF_ERR_MSG[which].code,
                                  KIVCGI_PREDEF_ERR_MSG[which].message);
    return 0;
}

/* params is borrowed; what a handler stores in *result belongs to the library, on success
 * (returned nonzero: "data") and on failure (returned zero: "error") alike. */

static int get_info(json_t *params, json_t **result) {
    (void)params;
    *result = json_pack("{s:s, s:s}", "service", "@NAME@", "version", "0.1.0");
    return *result != NULL;
}

/* Deployed so that every HTTP user runs as an account of their own, the process's
 * effective user is the caller. */
static int who_am_i(json_t *params, json_t **result) {
    (void)params;
    const struct passwd *caller = getpwuid(geteuid());
    if (caller == NULL)
        return fail(ERR_INTERNAL, result);
    *result = json_pack("{s:s}", "user", caller->pw_name);
    return *result != NULL;
}

static int get_status(json_t *params, json_t **result) {
    (void)params;
    *result = json_pack("{s:s, s:s}", "state", "running", "mode", "normal");
    return *result != NULL;
}

/* Checks its parameter and answers the mode it sets; a real service stores it in a file
 * of its own (nothing survives from one request to the next in the process). */
static int set_mode(json_t *params, json_t **result) {
    const json_t *mode = json_object_get(params, "mode"); /* NULL also when params is NULL */
    if (mode == NULL)
        return fail(ERR_MISSING, result);
    if (!json_is_string(mode))
        return fail(ERR_WRONG_TYPE, result);
    if (strcmp(json_string_value(mode), "normal") != 0 &&
        strcmp(json_string_value(mode), "eco") != 0)
        return fail(ERR_INVALID_VALUE, result);
    *result = json_pack("{s:s}", "mode", json_string_value(mode));
    return *result != NULL;
}

/* Work that needs root: the program never runs as root. It asks one narrow helper that
 * does that one thing and takes nothing from the request, allowed by one sudo rule for
 * the group "admin" or started as a systemd unit: see "The caller, and work that needs
 * root" in the library's guide for handlers (docs/handlers.md). This one only answers. */
static int restart(json_t *params, json_t **result) {
    (void)params;
    *result = json_pack("{s:b}", "restarting", 1);
    return *result != NULL;
}

static const kivcgi_api_version version_1_0 = {1, 0};
static const kivcgi_api_version *const versions[] = {&version_1_0, NULL};

/* Each method's implementation in major version 1: the lowest level that may call it, and
 * its handler (NULL under getSupportedVersions: the library's own listing). */
static const kivcgi_method_impl listing_1 = {KIVCGI_ACCESS_NONE, NULL};
static const kivcgi_method_impl get_info_1 = {KIVCGI_ACCESS_NONE, get_info};
static const kivcgi_method_impl who_am_i_1 = {KIVCGI_ACCESS_ANONYMOUS, who_am_i};
static const kivcgi_method_impl get_status_1 = {KIVCGI_ACCESS_VIEWER, get_status};
static const kivcgi_method_impl set_mode_1 = {KIVCGI_ACCESS_OPERATOR, set_mode};
static const kivcgi_method_impl restart_1 = {KIVCGI_ACCESS_ADMIN, restart};

static const kivcgi_method_impl *listing_impl(uint32_t major) {
    (void)major;
    return &listing_1;
}
static const kivcgi_method_impl *get_info_impl(uint32_t major) {
    return major == 1 ? &get_info_1 : NULL;
}
static const kivcgi_method_impl *who_am_i_impl(uint32_t major) {
    return major == 1 ? &who_am_i_1 : NULL;
}
static const kivcgi_method_impl *get_status_impl(uint32_t major) {
    return major == 1 ? &get_status_1 : NULL;
}
static const kivcgi_method_impl *set_mode_impl(uint32_t major) {
    return major == 1 ? &set_mode_1 : NULL;
}
static const kivcgi_method_impl *restart_impl(uint32_t major) {
    return major == 1 ? &restart_1 : NULL;
}

static const kivcgi_method listing_method = {"getSupportedVersions", listing_impl};
static const kivcgi_method get_info_method = {"getInfo", get_info_impl};
static const kivcgi_method who_am_i_method = {"whoAmI", who_am_i_impl};
static const kivcgi_method get_status_method = {"getStatus", get_status_impl};
static const kivcgi_method set_mode_method = {"setMode", set_mode_impl};
static const kivcgi_method restart_method = {"restart", restart_impl};
static const kivcgi_method *const methods[] = {
    &listing_method,
    &get_info_method,
    &who_am_i_method,
    &get_status_method,
    &set_mode_method,
    &restart_method,
    NULL,
};

int service_handle_request(void) {
    return kivcgi_handle_request(versions, methods);
}
