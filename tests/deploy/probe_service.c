/*
 * probe-service.cgi / probe-service.fcgi - the test service that every deployment recipe
 * serves in the deploy tests. Its methods show as whom and at which access level a request
 * really ran:
 *
 *   whoami       level 0  {"uid": real uid, "euid": effective uid, "user": name of the euid}
 *   level1..4    level N  {"uid": effective uid}
 *   memoryPeak   level 0  {"vmPeakKiB", "vmHwmKiB"}: the process's peak address space and
 *                         peak resident size so far, read from /proc/self/status; called at
 *                         the end of a body, it shows what parsing that body cost
 *   environment  level 0  {NAME: VALUE, ...}: the request's CGI environment
 *   fail         level 0  fails without an error object: the bare 500 reply
 *
 * Whenever any handler runs it appends "<method> uid=<euid>\n" to the file named by
 * PROBE_MARKER_FILE (when set), so a test can prove that no handler ran for a request the
 * server should have refused. After every request it appends "peak vmPeakKiB=N vmHwmKiB=N\n"
 * to PROBE_PEAK_FILE (when set); the FastCGI form resets the resident peak before each
 * request, so the figure is that of the request.
 *
 * One source, two builds: with PROBE_FASTCGI the program loops over FastCGI requests (it
 * links libkivcgijson-fcgi); without, it answers the one request of its CGI environment.
 * Its own files are written with open/write, never stdio, so the FastCGI form's stdio
 * macros reach only the library's exchange.
 */
#include <kivcgijson.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef PROBE_FASTCGI
#include <fcgi_stdio.h>
#endif

/* Appends one line to the file named by the environment variable VAR; best effort. */
static void append_line(const char *var, const char *line) {
    const char *path = getenv(var);
    if (path == NULL || *path == '\0')
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    size_t length = strlen(line);
    ssize_t written = write(fd, line, length);
    (void)written;
    close(fd);
}

static void mark(const char *method) {
    char line[128];
    snprintf(line, sizeof line, "%s uid=%lu\n", method, (unsigned long)geteuid());
    append_line("PROBE_MARKER_FILE", line);
}

/* The value in KiB of one "Name:   N kB" line of /proc/self/status, -1 when not found. */
static long status_kib(const char *name) {
    char text[4096];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    size_t name_length = strlen(name);
    for (const char *line = text; line != NULL && *line != '\0';) {
        if (strncmp(line, name, name_length) == 0 && line[name_length] == ':')
            return strtol(line + name_length + 1, NULL, 10);
        line = strchr(line, '\n');
        if (line != NULL)
            ++line;
    }
    return -1;
}

static int whoami(json_t *params, json_t **result) {
    (void)params;
    mark("whoami");
    const struct passwd *entry = getpwuid(geteuid());
    *result = json_pack("{s:I, s:I, s:s?}", "uid", (json_int_t)getuid(), "euid",
                        (json_int_t)geteuid(), "user", entry != NULL ? entry->pw_name : NULL);
    return *result != NULL;
}

static int uid_result(const char *method, json_t **result) {
    mark(method);
    *result = json_pack("{s:I}", "uid", (json_int_t)geteuid());
    return *result != NULL;
}

/* level1 .. level4: the same handler, each in a method of its own level. */
#define LEVEL_HANDLER(n)                                                                           \
    static int level##n(json_t *params, json_t **result) {                                         \
        (void)params;                                                                              \
        return uid_result("level" #n, result);                                                     \
    }
LEVEL_HANDLER(1)
LEVEL_HANDLER(2)
LEVEL_HANDLER(3)
LEVEL_HANDLER(4)

static int memory_peak(json_t *params, json_t **result) {
    (void)params;
    mark("memoryPeak");
    *result = json_pack("{s:I, s:I}", "vmPeakKiB", (json_int_t)status_kib("VmPeak"), "vmHwmKiB",
                        (json_int_t)status_kib("VmHWM"));
    return *result != NULL;
}

extern char **environ;

static int environment(json_t *params, json_t **result) {
    (void)params;
    mark("environment");
    json_t *variables = json_object();
    for (char **entry = environ; variables != NULL && *entry != NULL; ++entry) {
        const char *equals = strchr(*entry, '=');
        if (equals == NULL)
            continue;
        char name[256];
        size_t length = (size_t)(equals - *entry);
        if (length >= sizeof name)
            continue;
        memcpy(name, *entry, length);
        name[length] = '\0';
        if (json_object_set_new(variables, name, json_string(equals + 1)) != 0) {
            json_decref(variables);
            variables = NULL;
        }
    }
    *result = variables;
    return *result != NULL;
}

static int fail(json_t *params, json_t **result) {
    (void)params;
    (void)result;
    mark("fail");
    return 0;
}

static const kivcgi_api_version version_1_0 = {1, 0};
static const kivcgi_api_version *const versions[] = {&version_1_0, NULL};

#define PROBE_METHOD(name, text, level, handler)                                                   \
    static const kivcgi_method_impl name##_impl = {level, handler};                                \
    static const kivcgi_method_impl *name##_get_impl(uint32_t major) {                             \
        return major == 1 ? &name##_impl : NULL;                                                   \
    }                                                                                              \
    static const kivcgi_method name##_method = {text, name##_get_impl};

PROBE_METHOD(listing, "getSupportedVersions", KIVCGI_ACCESS_NONE, NULL)
PROBE_METHOD(whoami, "whoami", KIVCGI_ACCESS_NONE, whoami)
PROBE_METHOD(level1, "level1", KIVCGI_ACCESS_ANONYMOUS, level1)
PROBE_METHOD(level2, "level2", KIVCGI_ACCESS_VIEWER, level2)
PROBE_METHOD(level3, "level3", KIVCGI_ACCESS_OPERATOR, level3)
PROBE_METHOD(level4, "level4", KIVCGI_ACCESS_ADMIN, level4)
PROBE_METHOD(memory_peak, "memoryPeak", KIVCGI_ACCESS_NONE, memory_peak)
PROBE_METHOD(environment, "environment", KIVCGI_ACCESS_NONE, environment)
PROBE_METHOD(fail, "fail", KIVCGI_ACCESS_NONE, fail)

static const kivcgi_method *const methods[] = {
    &listing_method, &whoami_method,      &level1_method,      &level2_method, &level3_method,
    &level4_method,  &memory_peak_method, &environment_method, &fail_method,   NULL};

static void record_peak(void) {
    char line[128];
    snprintf(line, sizeof line, "peak vmPeakKiB=%ld vmHwmKiB=%ld\n", status_kib("VmPeak"),
             status_kib("VmHWM"));
    append_line("PROBE_PEAK_FILE", line);
}

#ifdef PROBE_FASTCGI
/* Resets the process's peak resident size (VmHWM), so that it shows the next request. */
static void reset_resident_peak(void) {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t written = write(fd, "5", 1);
    (void)written;
    close(fd);
}
#endif

int main(void) {
#ifdef PROBE_FASTCGI
    int status = 0;
    reset_resident_peak();
    while (FCGI_Accept() >= 0) {
        status = kivcgi_handle_request(versions, methods);
        FCGI_SetExitStatus(status);
        record_peak();
        reset_resident_peak();
    }
    return status;
#else
    int status = kivcgi_handle_request(versions, methods);
    record_peak();
    return status;
#endif
}
