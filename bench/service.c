/* The benchmarks' service tables: see service.h. */
#include "service.h"

#include <stddef.h>

static const kivcgi_api_version version_1_3 = {1, 3};
static const kivcgi_api_version version_2_0 = {2, 0};
/* The NULL entry ends the list, as the array carries no count. */
const kivcgi_api_version *const bench_versions[] = {&version_1_3, &version_2_0, NULL};

/* Major 1 gets a flat "firmwareVersion" string; every other value gets the 2.x shape with a nested
   firmware object and the interfaces. The caller owns the new reference, or gets NULL if packing
   fails. */
json_t *bench_device_info(unsigned major) {
    if (major == 1)
        return json_pack("{s:s, s:s, s:s}", "model", "KV-200", "serialNumber", "KV200-0042-7781",
                         "firmwareVersion", "3.4.1");
    return json_pack("{s:s, s:s, s:{s:s, s:i}, s:[s, s]}", "model", "KV-200", "serialNumber",
                     "KV200-0042-7781", "firmware", "version", "3.4.1", "build", 1187, "interfaces",
                     "eth0", "wlan0");
}

static int device_info_v1(json_t *params, json_t **result) {
    (void)params;
    *result = bench_device_info(1);
    /* Returns 1 when the object was built and 0 when it was not, so a failed json_pack is reported
       instead of passed on as a result. */
    return *result != NULL;
}

static int device_info_v2(json_t *params, json_t **result) {
    (void)params;
    *result = bench_device_info(2);
    return *result != NULL;
}

/* Answers with the params it was given: a reference of its own goes to the result slot. */
static int echo(json_t *params, json_t **result) {
    *result = params != NULL ? json_incref(params) : NULL;
    /* Succeeds even without params; the result slot is then NULL. */
    return 1;
}

/* There is no function here because the library itself answers getSupportedVersions. */
static const kivcgi_method_impl supported_versions_impl = {KIVCGI_ACCESS_NONE, NULL};
static const kivcgi_method_impl device_info_v1_impl = {KIVCGI_ACCESS_NONE, device_info_v1};
static const kivcgi_method_impl device_info_v2_impl = {KIVCGI_ACCESS_NONE, device_info_v2};
/* Shares the echo function with echo_impl below; only the required access level differs. */
static const kivcgi_method_impl set_settings_impl = {KIVCGI_ACCESS_OPERATOR, echo};
static const kivcgi_method_impl echo_impl = {KIVCGI_ACCESS_NONE, echo};

/* Ignores the major, so the version list can be had whatever version the request names. */
static const kivcgi_method_impl *supported_versions_get_impl(uint32_t major) {
    (void)major;
    return &supported_versions_impl;
}

/* Picks the reply shape by major: 1 gives the flat one, 2 the nested one, and 3, for example,
   gives NULL, meaning no implementation. */
static const kivcgi_method_impl *device_info_get_impl(uint32_t major) {
    return major == 1 ? &device_info_v1_impl : major == 2 ? &device_info_v2_impl : NULL;
}

/* One implementation serves both majors, since echoing params does not depend on the version;
   other majors get NULL. */
static const kivcgi_method_impl *set_settings_get_impl(uint32_t major) {
    return major == 1 || major == 2 ? &set_settings_impl : NULL;
}

static const kivcgi_method_impl *echo_get_impl(uint32_t major) {
    (void)major;
    return &echo_impl;
}

static const kivcgi_method supported_versions_method = {"getSupportedVersions",
                                                        supported_versions_get_impl};
static const kivcgi_method device_info_method = {"getDeviceInfo", device_info_get_impl};
static const kivcgi_method set_settings_method = {"setSettings", set_settings_get_impl};
static const kivcgi_method echo_method = {"echo", echo_get_impl};

/* Ends with NULL like bench_versions, so a new method must go before that entry. */
const kivcgi_method *const bench_methods[] = {&supported_versions_method, &device_info_method,
                                              &set_settings_method, &echo_method, NULL};
