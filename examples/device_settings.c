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
 * Several accounts and processes share the file, and it survives a power loss: see "Storage".
 *
 * device_settings.cc is the same service written in C++; both answer byte for byte alike.
 * Built with DEVICE_SETTINGS_FASTCGI defined, either file becomes the FastCGI form of the
 * service (device-settings.fcgi, device-settings-cxx.fcgi): only main() differs.
 */
#define _DEFAULT_SOURCE /* POSIX.1-2008, and flock() */

#include <kivcgijson.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

#define DEFAULT_HOSTNAME "kv200"
#define DEFAULT_LED_BRIGHTNESS 80
#define HOSTNAME_MAX 63
#define LED_BRIGHTNESS_MAX 100

struct settings {
    char hostname[HOSTNAME_MAX + 1];
    json_int_t led_brightness;
};

/* A host name label: 1 to 63 letters, digits and hyphens, not starting or ending with one. */
static int valid_hostname(const char *name) {
    size_t length = strlen(name);
    if (length == 0 || length > HOSTNAME_MAX || name[0] == '-' || name[length - 1] == '-')
        return 0;
    for (size_t i = 0; i < length; i++) {
        char c = name[i];
        int ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return 0;
    }
    return 1;
}

static int valid_led_brightness(json_int_t value) {
    return value >= 0 && value <= LED_BRIGHTNESS_MAX;
}

/* The settings as a new JSON object, the shape that getSettings and setSettings answer with
 * and that the settings file holds. NULL when it cannot be built. */
static json_t *settings_to_json(const struct settings *settings) {
    return json_pack("{s:s, s:I}", "hostname", settings->hostname, "ledBrightness",
                     settings->led_brightness);
}

/* ------------------------------------------------------------------------------------------
 * Storage
 *
 * The settings file is shared: the web server may run the service as a different account for
 * each user (a viewer, an operator, an admin), several calls may run at once, and the device
 * may lose power at any moment. These rules keep the settings whole and every change in them:
 *
 *  - setSettings loads, changes and stores the settings under an exclusive lock on a lock
 *    file beside them (settings.json.lock), so that of two calls at once, one changing the
 *    host name and one the brightness, neither undoes the other. The lock is flock(), not
 *    fcntl(): it belongs to the open file rather than to the process, so no other close() of
 *    that file in the process can drop it, and it needs a descriptor open for reading only.
 *    The kernel drops it when the process ends, however it ends.
 *  - A store never changes the file in place. It writes a new file beside it, flushes it to
 *    the disk (fsync), renames it over the settings file and flushes the directory, which
 *    puts the rename itself on the disk. Readers and a power loss see the old file or the new
 *    one, whole; that is why getSettings needs no lock.
 *  - Whoever writes them, the files get mode 0660 and the group of the settings directory,
 *    so every account in that group can read and replace them. (A deployment gives the
 *    directory a group that all the service's accounts are members of, e.g. mode 2770.)
 *  - A file that holds no valid settings (empty or cut short, which is what a power loss
 *    leaves of a file written without fsync, or garbage) reads as the factory settings, with
 *    a warning, and the next setSettings replaces it. A file that exists but cannot be read
 *    (no permission, an I/O error) is an internal error: it may hold good settings, which a
 *    store of factory settings would destroy.
 *
 * Problems are logged as a line on standard error that names the program: the web server
 * keeps what its CGI programs write there in its error log (lighttpd: server.breakagelog;
 * Apache: ErrorLog; nginx with fcgiwrap: error_log).
 * ------------------------------------------------------------------------------------------ */
#define PROGRAM_NAME "device-settings"
#define SETTINGS_TEXT_MAX 4096 /* settings take about 100 bytes: a longer file is damaged */

/* One line on standard error, after the program's name; format as printf(). */
static void log_line(const char *format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    fprintf(stderr, "%s: %s\n", PROGRAM_NAME, line); /* one write: lines do not interleave */
}

/* The storage path from the server's configuration, or NULL when none is configured. */
static const char *settings_path(void) {
    const char *path = getenv("DEVICE_SETTINGS_FILE");
    return path != NULL && path[0] != '\0' ? path : NULL;
}

/* Takes the settings from the text of a settings file. Returns NULL when it holds valid
 * settings, or else what is wrong with it, leaving *settings unchanged. */
static const char *parse_settings(const char *text, size_t length, struct settings *settings,
                                  json_error_t *error) {
    if (length > SETTINGS_TEXT_MAX)
        return "too long";
    json_t *stored = json_loadb(text, length, 0, error);
    if (stored == NULL)
        return error->text;
    const char *hostname = NULL;
    json_int_t led_brightness = 0;
    const char *damage = NULL;
    if (json_unpack_ex(stored, error, 0, "{s:s, s:I}", "hostname", &hostname, "ledBrightness",
                       &led_brightness) != 0)
        damage = error->text;
    else if (!valid_hostname(hostname) || !valid_led_brightness(led_brightness))
        damage = "a value out of range";
    else {
        strcpy(settings->hostname, hostname);
        settings->led_brightness = led_brightness;
    }
    json_decref(stored);
    return damage;
}

/* Loads the stored settings: the factory settings when no storage is configured, when
 * nothing is stored yet, or when the file is damaged. Returns 0, after logging why, only when
 * the file exists but cannot be read. */
static int load_settings(struct settings *settings) {
    strcpy(settings->hostname, DEFAULT_HOSTNAME);
    settings->led_brightness = DEFAULT_LED_BRIGHTNESS;

    const char *path = settings_path();
    if (path == NULL)
        return 1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return 1; /* nothing stored yet */
    if (fd < 0) {
        log_line("cannot read the settings: open %s: %s", path, strerror(errno));
        return 0;
    }
    char text[SETTINGS_TEXT_MAX + 1]; /* one byte more tells a file that is too long */
    size_t length = 0;
    ssize_t count = 0;
    while (length < sizeof text && (count = read(fd, text + length, sizeof text - length)) > 0)
        length += (size_t)count;
    if (count < 0)
        log_line("cannot read the settings: read %s: %s", path, strerror(errno));
    close(fd);
    if (count < 0)
        return 0;

    json_error_t error;
    const char *damage = parse_settings(text, length, settings, &error);
    if (damage != NULL)
        log_line("warning: %s holds no valid settings (%s); using the factory settings", path,
                 damage);
    return 1;
}

/* Logs the step of a store that failed, with the reason errno gives; returns 0. */
static int store_failed(const char *step, const char *file) {
    log_line("cannot store the settings: %s %s: %s", step, file, strerror(errno));
    return 0;
}

/* The settings file, the files beside it, and its directory, open, with the directory's
 * group. Between open_storage() and close_storage() the lock is held. */
struct storage {
    const char *path;
    char lock_path[PATH_MAX];
    char new_path[PATH_MAX]; /* the new file of a store */
    char directory[PATH_MAX];
    int directory_fd;
    gid_t group;
    int lock_fd;
};

/* Opens the lock file, making it first when it is missing: under a name of its own, given the
 * directory's group and mode 0660, and only then linked in place, so no account ever finds a
 * lock file that it cannot open. link() never replaces a file: when two processes make it at
 * once, one lock file wins and both use it. */
static int open_lock_file(const struct storage *storage) {
    int fd = open(storage->lock_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    char made[PATH_MAX + sizeof ".XXXXXX"];
    snprintf(made, sizeof made, "%s.XXXXXX", storage->lock_path);
    int made_fd = mkstemp(made);
    if (made_fd < 0)
        return -1;
    int ok = fchown(made_fd, (uid_t)-1, storage->group) == 0 && fchmod(made_fd, 0660) == 0 &&
             (link(made, storage->lock_path) == 0 || errno == EEXIST);
    int error = errno;
    close(made_fd);
    unlink(made);
    errno = error;
    return ok ? open(storage->lock_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
}

/* Opens the storage and waits for the lock. Returns 0, after logging why, when it cannot;
 * close_storage() is due either way. */
static int open_storage(struct storage *storage) {
    storage->directory_fd = storage->lock_fd = -1;
    storage->path = settings_path();
    if (storage->path == NULL) {
        log_line("cannot store the settings: DEVICE_SETTINGS_FILE is not set");
        return 0;
    }
    const int room = PATH_MAX;
    if (snprintf(storage->lock_path, room, "%s.lock", storage->path) >= room ||
        snprintf(storage->new_path, room, "%s.new", storage->path) >= room) {
        errno = ENAMETOOLONG;
        return store_failed("open", storage->path);
    }
    const char *slash = strrchr(storage->path, '/');
    if (slash == NULL)
        strcpy(storage->directory, ".");
    else
        snprintf(storage->directory, room, "%.*s",
                 slash == storage->path ? 1 : (int)(slash - storage->path), storage->path);

    struct stat status;
    storage->directory_fd = open(storage->directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (storage->directory_fd < 0 || fstat(storage->directory_fd, &status) != 0)
        return store_failed("open", storage->directory);
    storage->group = status.st_gid;
    storage->lock_fd = open_lock_file(storage);
    if (storage->lock_fd < 0)
        return store_failed("open", storage->lock_path);
    if (flock(storage->lock_fd, LOCK_EX) != 0)
        return store_failed("lock", storage->lock_path);
    return 1;
}

static void close_storage(const struct storage *storage) {
    if (storage->lock_fd >= 0)
        close(storage->lock_fd); /* drops the lock */
    if (storage->directory_fd >= 0)
        close(storage->directory_fd);
}

static int write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0)
            return 0;
        data += written;
        length -= (size_t)written;
    }
    return 1;
}

/* Replaces the settings file with one that holds *settings. Called with the lock held, so the
 * new file can have a fixed name: no other store runs, and one that a store killed halfway
 * left behind is replaced. Returns 0, after logging which step failed, when the settings were
 * not stored; no new file is left behind then. */
static int store_settings(const struct storage *storage, const struct settings *settings) {
    char text[SETTINGS_TEXT_MAX];
    json_t *json = settings_to_json(settings);
    size_t length = json != NULL ? json_dumpb(json, text, sizeof text, JSON_PRESERVE_ORDER) : 0;
    json_decref(json);
    if (length == 0 || length > sizeof text) {
        log_line("cannot store the settings: out of memory");
        return 0;
    }
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = open(storage->new_path, flags, 0600);
    if (fd < 0 && errno == EEXIST && unlink(storage->new_path) == 0)
        fd = open(storage->new_path, flags, 0600); /* a killed store left one */
    if (fd < 0)
        return store_failed("create", storage->new_path);

    /* Each step runs once the ones before it succeeded; the first that fails is logged. */
    const char *failed = NULL;
    if (!write_all(fd, text, length))
        failed = "write";
    else if (fchown(fd, (uid_t)-1, storage->group) != 0)
        failed = "set the group of";
    else if (fchmod(fd, 0660) != 0) /* after fchown, which may clear mode bits */
        failed = "set the mode of";
    else if (fsync(fd) != 0)
        failed = "fsync";
    int error = errno;
    if (close(fd) != 0 && failed == NULL) {
        failed = "close";
        error = errno;
    }
    if (failed == NULL && rename(storage->new_path, storage->path) != 0) {
        failed = "rename";
        error = errno;
    }
    if (failed != NULL) {
        unlink(storage->new_path);
        errno = error;
        return store_failed(failed, storage->new_path);
    }
    /* The new settings are in place, but until the directory is on the disk a power loss may
     * bring the old ones back: the store has not succeeded yet. */
    if (fsync(storage->directory_fd) != 0)
        return store_failed("fsync", storage->directory);
    return 1;
}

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
    if (!load_settings(&settings))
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
    if ((hostname != NULL && !valid_hostname(json_string_value(hostname))) ||
        (led_brightness != NULL && !valid_led_brightness(json_integer_value(led_brightness))))
        return fail(ERR_INVALID_VALUE, result);
    size_t known = 0;
    known += hostname != NULL;
    known += led_brightness != NULL;
    if (json_object_size(params) != known)
        return fail(ERR_INVALID_VALUE, result); /* a member the service does not know */

    /* Load, change and store under the lock, so that no other call stores in between. */
    struct storage storage;
    struct settings settings;
    int stored = open_storage(&storage) && load_settings(&settings);
    if (stored) {
        if (hostname != NULL)
            strcpy(settings.hostname, json_string_value(hostname));
        if (led_brightness != NULL)
            settings.led_brightness = json_integer_value(led_brightness);
        stored = store_settings(&storage, &settings);
    }
    close_storage(&storage);
    if (!stored)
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
