// device-settings-cxx.cgi - the device-settings service of device_settings.c, in C++.
//
// The service, its tables and its answers are the same as those of the C program, byte for
// byte; read device_settings.c first for the walk-through. This file shows what changes in
// C++:
//  - the version list, the implementations and the method table are constexpr data: the
//    header is const-correct, so they pass to kivcgi_handle_request() without casts;
//  - JSON references are held by a std::unique_ptr whose deleter calls json_decref, and a
//    reference is handed over to the library with release() exactly when it is stored in
//    the result slot;
//  - handlers must not let an exception escape into the library (a C library cannot unwind
//    it). Each handler is wrapped in guarded<>, which turns any exception into error 8000.
// The settings and their file are the C program's: both use the store of settings_store.c,
// a C module that a C++ program calls as it is.
//
// The program may use the C++ standard library freely; libkivcgijson itself does not
// depend on it.
#include <kivcgijson.h>

#include <memory>

#include "settings_store.h"

#ifdef DEVICE_SETTINGS_FASTCGI
#include "fastcgi_serve.h"
#endif

namespace {

// ---- Versions --------------------------------------------------------------------------

constexpr kivcgi_api_version version_1_3{1, 3};
constexpr kivcgi_api_version version_2_0{2, 0};

constexpr const kivcgi_api_version *supported_versions[] = {&version_1_3, &version_2_0, nullptr};

// ---- JSON ownership and errors ---------------------------------------------------------

struct json_release {
    void operator()(json_t *json) const noexcept { json_decref(json); }
};
using json_ptr = std::unique_ptr<json_t, json_release>;

const kivcgi_predef_error &err_invalid_value = KIVCGI_PREDEF_ERR_MSG[0]; // 1000
const kivcgi_predef_error &err_missing_param = KIVCGI_PREDEF_ERR_MSG[2]; // 4001
const kivcgi_predef_error &err_wrong_type = KIVCGI_PREDEF_ERR_MSG[3];    // 4002
const kivcgi_predef_error &err_internal = KIVCGI_PREDEF_ERR_MSG[4];      // 8000

// Stores the error object in the result slot and returns the handler's failure value; an
// object that cannot be made leaves the slot empty, which the library answers with the
// bare 500 reply.
int fail(const kivcgi_predef_error &error, json_t **result) noexcept {
    *result = kivcgi_create_error(error.code, error.message);
    return 0;
}

// Hands a result over: the library owns it from here on. An empty result (out of memory)
// is a failure with an empty slot, answered with the bare 500 reply.
int succeed(json_ptr value, json_t **result) noexcept {
    *result = value.release();
    return *result != nullptr;
}

// Every handler goes through this wrapper, so no exception reaches the library. Handlers
// store into the slot only as their last step, so the slot is still empty when one throws.
template <int (*handler)(json_t *, json_t **)>
int guarded(json_t *params, json_t **result) noexcept {
    try {
        return handler(params, result);
    } catch (...) {
        json_decref(*result);
        *result = nullptr;
        return fail(err_internal, result);
    }
}

// ---- The device ------------------------------------------------------------------------

constexpr const char *device_model = "KV-200";
constexpr const char *device_serial = "KV200-0042-7781";
constexpr const char *firmware_version = "3.4.1";
constexpr int firmware_build = 1187;

json_ptr to_json(const settings &settings) {
    return json_ptr(settings_to_json(&settings));
}

// ---- Handlers (contract: see device_settings.c, section 2) -----------------------------

int get_device_info_v1(json_t *, json_t **result) {
    return succeed(json_ptr(json_pack("{s:s, s:s, s:s}", "model", device_model, "serialNumber",
                                      device_serial, "firmwareVersion", firmware_version)),
                   result);
}

int get_device_info_v2(json_t *, json_t **result) {
    return succeed(
        json_ptr(json_pack("{s:s, s:s, s:{s:s, s:i}, s:[s, s]}", "model", device_model,
                           "serialNumber", device_serial, "firmware", "version", firmware_version,
                           "build", firmware_build, "interfaces", "eth0", "wlan0")),
        result);
}

int get_settings(json_t *, json_t **result) {
    settings current;
    if (!settings_load(&current))
        return fail(err_internal, result);
    return succeed(to_json(current), result);
}

int set_settings(json_t *params, json_t **result) {
    if (params == nullptr)
        return fail(err_missing_param, result);
    if (!json_is_object(params))
        return fail(err_wrong_type, result); // an array

    const json_t *hostname = json_object_get(params, "hostname");
    const json_t *led_brightness = json_object_get(params, "ledBrightness");
    if (hostname == nullptr && led_brightness == nullptr)
        return fail(err_missing_param, result); // nothing to change
    if ((hostname != nullptr && !json_is_string(hostname)) ||
        (led_brightness != nullptr && !json_is_integer(led_brightness)))
        return fail(err_wrong_type, result);
    if ((hostname != nullptr && !settings_valid_hostname(json_string_value(hostname))) ||
        (led_brightness != nullptr &&
         !settings_valid_led_brightness(json_integer_value(led_brightness))))
        return fail(err_invalid_value, result);
    std::size_t known = 0;
    known += hostname != nullptr ? 1 : 0;
    known += led_brightness != nullptr ? 1 : 0;
    if (json_object_size(params) != known)
        return fail(err_invalid_value, result); // a member the service does not know

    // Load, change and store under the store's lock, so that no other call stores in between.
    settings updated;
    const json_int_t brightness =
        led_brightness != nullptr ? json_integer_value(led_brightness) : 0;
    if (!settings_update(hostname != nullptr ? json_string_value(hostname) : nullptr,
                         led_brightness != nullptr ? &brightness : nullptr, &updated))
        return fail(err_internal, result);
    return succeed(to_json(updated), result);
}

// ---- Implementations and the method table ----------------------------------------------

constexpr kivcgi_method_impl supported_versions_impl{KIVCGI_ACCESS_NONE, nullptr};
constexpr kivcgi_method_impl device_info_v1{KIVCGI_ACCESS_NONE, guarded<get_device_info_v1>};
constexpr kivcgi_method_impl device_info_v2{KIVCGI_ACCESS_NONE, guarded<get_device_info_v2>};
constexpr kivcgi_method_impl get_settings_impl{KIVCGI_ACCESS_VIEWER, guarded<get_settings>};
constexpr kivcgi_method_impl set_settings_impl{KIVCGI_ACCESS_OPERATOR, guarded<set_settings>};

const kivcgi_method_impl *supported_versions_get_impl(uint32_t) {
    return &supported_versions_impl;
}

const kivcgi_method_impl *device_info_get_impl(uint32_t major) {
    switch (major) {
    case 1:
        return &device_info_v1;
    case 2:
        return &device_info_v2;
    default:
        return nullptr;
    }
}

const kivcgi_method_impl *get_settings_get_impl(uint32_t major) {
    return major == 1 || major == 2 ? &get_settings_impl : nullptr;
}

const kivcgi_method_impl *set_settings_get_impl(uint32_t major) {
    return major == 1 || major == 2 ? &set_settings_impl : nullptr;
}

constexpr kivcgi_method supported_versions_method{"getSupportedVersions",
                                                  supported_versions_get_impl};
constexpr kivcgi_method device_info_method{"getDeviceInfo", device_info_get_impl};
constexpr kivcgi_method get_settings_method{"getSettings", get_settings_get_impl};
constexpr kivcgi_method set_settings_method{"setSettings", set_settings_get_impl};

constexpr const kivcgi_method *methods[] = {&supported_versions_method, &device_info_method,
                                            &get_settings_method, &set_settings_method, nullptr};

} // namespace

// The store's log lines start with the program's name (settings_store.h).
extern "C" const char settings_program_name[] = "device-settings-cxx";

int main() {
#ifdef DEVICE_SETTINGS_FASTCGI
    // device-settings-cxx.fcgi: the same tables, served request after request by one process.
    return fastcgi_serve(supported_versions, methods);
#else
    return kivcgi_handle_request(supported_versions, methods);
#endif
}
