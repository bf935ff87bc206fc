/*
 * device-settings.cgi - an example service built on libkivcgijson.
 *
 * A small device (a network box with a status LED) offers a JSON API to read what it is and
 * to read and change two of its settings. The web server runs this program once per HTTP
 * request; the program hands the request to kivcgi_handle_request(), which does everything
 * between the web server and the handlers below: it reads and parses the POST body, checks
 * the request envelope, agrees an API version with the client, works out the caller's
 * access level, calls one handler and writes the reply.
 *
 * Writing a service takes four steps, and this file follows them in order:
 *   1. list the API versions the service supports;
 *   2. write the handlers: one per method, or one per major version where a method's
 *      answer differs between majors;
 *   3. describe each method: for every major version, the access level it needs and its
 *      handler (a get_impl function);
 *   4. put the methods in a table and call kivcgi_handle_request() from main().
 *
 * The service:
 *   getSupportedVersions  everyone        the versions below, answered by the library
 *   getDeviceInfo         everyone        model, serial number, firmware; its result changed
 *                                         shape in 2.0, so it has one handler per major
 *   getSettings           viewer and up   the current settings
 *   setSettings           operator and up changes "hostname" and/or "ledBrightness"
 *
 * The settings live in a JSON file whose path comes from the server's configuration (the
 * environment variable DEVICE_SETTINGS_FILE, set in the web server's configuration), never
 * from the request. Without it the device reports its factory settings and refuses to store.
 * Several accounts and processes share the file, and it survives a power loss: the store
 * that keeps it (settings_store.c) is shared with the C++ program.
 *
 * device_settings.cc is the same service written in C++; both answer byte for byte alike.
 * Built with DEVICE_SETTINGS_FASTCGI defined, either file becomes the FastCGI form of the
 * service (device-settings.fcgi, device-settings-cxx.fcgi): only main() differs.
 */
#include <kivcgijson.h>

#include <stddef.h>

#include "settings_store.h"

#ifdef DEVICE_SETTINGS_FASTCGI
#include "fastcgi_serve.h"
#endif

/* ------------------------------------------------------------------------------------------
 * 1. Versions
 *
 * The list is NULL-terminated and its order matters: a client names a major version in
 * "apiVersion" and is answered under the first listed version of that major (a request for
 * 1.0 is answered as 1.3); a major the service lacks is refused with error 2003. The latest
 * version, the first one with the highest major, answers "getSupportedVersions" and every
 * error that comes before a version is known. Raise the minor for compatible additions and
 * the major when a result changes shape, and keep the old major while old clients exist.
 * ------------------------------------------------------------------------------------------ */
static const kivcgi_api_version version_1_3 = {1, 3};
static const kivcgi_api_version version_2_0 = {2, 0};

static const kivcgi_api_version *const supported_versions[] = {&version_1_3, &version_2_0, NULL};

/* ------------------------------------------------------------------------------------------
 * Errors
 *
 * A handler reports a problem by storing an error object in *result and returning 0. The
 * library's table KIVCGI_PREDEF_ERR_MSG holds the common ones; using its code and message
 * keeps the texts the same across every service of the device.
 * ------------------------------------------------------------------------------------------ */
#define ERR_INVALID_VALUE (&KIVCGI_PREDEF_ERR_MSG[0]) /* 1000 "Invalid parameter value." */
#define ERR_MISSING_PARAM (&KIVCGI_PREDEF_ERR_MSG[2]) /* 4001 */
#define ERR_WRONG_TYPE (&KIVCGI_PREDEF_ERR_MSG[3])    /* 4002 */
#define ERR_INTERNAL (&KIVCGI_PREDEF_ERR_MSG[4])      /* 8000 */

/* Stores the error object in the result slot and returns the handler's failure value. If
 * the object cannot even be made (out of memory), the slot stays NULL, and a failure with an
 * empty slot makes the library answer with the bare 500 reply: the right answer then. */
static int fail(const kivcgi_predef_error *error, json_t **result) {
    *result = kivcgi_create_error(error->code, error->message);
    return 0;
}

/* ------------------------------------------------------------------------------------------
 * The device
 *
 * A real device reads these from its hardware; the example keeps them as constants.
 * ------------------------------------------------------------------------------------------ */
#define DEVICE_MODEL "KV-200"
#define DEVICE_SERIAL "KV200-0042-7781"
#define FIRMWARE_VERSION "3.4.1"
#define FIRMWARE_BUILD 1187

/* The settings and the file that keeps them: settings_store.h. Its log lines start with: */
const char settings_program_name[] = "device-settings";

/* ------------------------------------------------------------------------------------------
 * 2. Handlers
 *
 * Every handler has the type kivcgi_handler: int handler(json_t *params, json_t **result).
 *  - params is the request's "params" member (an object, an array, or NULL when the request
 *    has none). It is borrowed: never json_decref() it.
 *  - *result is NULL on entry. On success store the result (a new reference) and return
 *    nonzero; it becomes "data" of the response (storing nothing gives {}). On failure store
 *    an error object from kivcgi_create_error() and return 0; it becomes "error".
 *  - Either way the library takes over what was stored. Returning 0 with *result still NULL
 *    means "this request cannot be answered at all": the whole reply becomes the bare 500.
 * ------------------------------------------------------------------------------------------ */

/* getDeviceInfo, 1.x: flat text members. */
static int get_device_info_v1(json_t *params, json_t **result) {
    (void)params; /* accepted and ignored */
    *result = json_pack("{s:s, s:s, s:s}", "model", DEVICE_MODEL, "serialNumber", DEVICE_SERIAL,
                        "firmwareVersion", FIRMWARE_VERSION);
    return *result != NULL; /* NULL: out of memory, answered with the bare 500 */
}

/* getDeviceInfo, 2.x: the firmware became an object with its build number, and the device
 * lists its network interfaces. Old clients keep the 1.x shape by asking for 1.x. */
static int get_device_info_v2(json_t *params, json_t **result) {
    (void)params;
    *result = json_pack("{s:s, s:s, s:{s:s, s:i}, s:[s, s]}", "model", DEVICE_MODEL, "serialNumber",
                        DEVICE_SERIAL, "firmware", "version", FIRMWARE_VERSION, "build",
                        FIRMWARE_BUILD, "interfaces", "eth0", "wlan0");
    return *result != NULL;
}

/* getSettings, every version. */
static int get_settings(json_t *params, json_t **result) {
    (void)params;
    struct settings settings;
    if (!settings_load(&settings))
        return fail(ERR_INTERNAL, result);
    *result = settings_to_json(&settings);
    return *result != NULL;
}

/* setSettings, every version. params must be an object holding "hostname" (a host name
 * label), "ledBrightness" (an integer from 0 to 100), or both, and nothing else. The whole
 * request is checked before anything changes; the answer is the settings now in force. */
static int set_settings(json_t *params, json_t **result) {
    if (params == NULL)
        return fail(ERR_MISSING_PARAM, result);
    if (!json_is_object(params))
        return fail(ERR_WRONG_TYPE, result); /* an array */

    json_t *hostname = json_object_get(params, "hostname");
    json_t *led_brightness = json_object_get(params, "ledBrightness");
    if (hostname == NULL && led_brightness == NULL)
        return fail(ERR_MISSING_PARAM, result); /* nothing to change */
    if ((hostname != NULL && !json_is_string(hostname)) ||
        (led_brightness != NULL && !json_is_integer(led_brightness)))
        return fail(ERR_WRONG_TYPE, result);
    if ((hostname != NULL && !settings_valid_hostname(json_string_value(hostname))) ||
        (led_brightness != NULL &&
         !settings_valid_led_brightness(json_integer_value(led_brightness))))
        return fail(ERR_INVALID_VALUE, result);
    size_t known = 0;
    known += hostname != NULL;
    known += led_brightness != NULL;
    if (json_object_size(params) != known)
        return fail(ERR_INVALID_VALUE, result); /* a member the service does not know */

    /* Load, change and store under the store's lock, so that no other call stores in between. */
    struct settings settings;
    json_int_t brightness = led_brightness != NULL ? json_integer_value(led_brightness) : 0;
    if (!settings_update(hostname != NULL ? json_string_value(hostname) : NULL,
                         led_brightness != NULL ? &brightness : NULL, &settings))
        return fail(ERR_INTERNAL, result);
    *result = settings_to_json(&settings);
    return *result != NULL;
}

/* ------------------------------------------------------------------------------------------
 * 3. Implementations: access level and handler, per method and major version
 *
 * get_impl receives the major version negotiated for the request and returns the
 * implementation for it, or NULL when the method does not exist in that major (the client
 * then gets error 8000). The library compares access_level with the caller's level, which
 * comes from the user the CGI program runs as: "anonymous" 1, members of the groups
 * "viewer" 2, "operator" 3, "admin" 4, anyone else 0. A caller below the level gets error
 * 2001 and the handler is not called.
 * ------------------------------------------------------------------------------------------ */

/* A NULL handler under the name "getSupportedVersions" has the library answer with the
 * version list itself. Level 0: a client must be able to find out what to ask for. */
static const kivcgi_method_impl supported_versions_impl = {KIVCGI_ACCESS_NONE, NULL};

static const kivcgi_method_impl *supported_versions_get_impl(uint32_t major) {
    (void)major;
    return &supported_versions_impl;
}

static const kivcgi_method_impl device_info_v1 = {KIVCGI_ACCESS_NONE, get_device_info_v1};
static const kivcgi_method_impl device_info_v2 = {KIVCGI_ACCESS_NONE, get_device_info_v2};

static const kivcgi_method_impl *device_info_get_impl(uint32_t major) {
    switch (major) {
    case 1:
        return &device_info_v1;
    case 2:
        return &device_info_v2;
    default:
        return NULL;
    }
}

static const kivcgi_method_impl get_settings_impl = {KIVCGI_ACCESS_VIEWER, get_settings};

static const kivcgi_method_impl *get_settings_get_impl(uint32_t major) {
    return major == 1 || major == 2 ? &get_settings_impl : NULL;
}

static const kivcgi_method_impl set_settings_impl = {KIVCGI_ACCESS_OPERATOR, set_settings};

static const kivcgi_method_impl *set_settings_get_impl(uint32_t major) {
    return major == 1 || major == 2 ? &set_settings_impl : NULL;
}

/* ------------------------------------------------------------------------------------------
 * 4. The method table and main()
 *
 * The table is NULL-terminated; names are matched exactly. A method missing from the table
 * is answered with error 2004, "getSupportedVersions" included.
 * ------------------------------------------------------------------------------------------ */
static const kivcgi_method supported_versions_method = {"getSupportedVersions",
                                                        supported_versions_get_impl};
static const kivcgi_method device_info_method = {"getDeviceInfo", device_info_get_impl};
static const kivcgi_method get_settings_method = {"getSettings", get_settings_get_impl};
static const kivcgi_method set_settings_method = {"setSettings", set_settings_get_impl};

static const kivcgi_method *const methods[] = {&supported_versions_method, &device_info_method,
                                               &get_settings_method, &set_settings_method, NULL};

int main(void) {
#ifdef DEVICE_SETTINGS_FASTCGI
    /* device-settings.fcgi, the FastCGI form: the same tables, served by one long-lived
     * process request after request (fastcgi/fastcgi_serve.c). Started by no FastCGI
     * server, it answers one request as plain CGI, as below. */
    return fastcgi_serve(supported_versions, methods);
#else
    /* One call per HTTP request. It returns 0 when a reply was written and 1 when none
     * could be; a CGI program passes that on as its exit status. */
    return kivcgi_handle_request(supported_versions, methods);
#endif
}
