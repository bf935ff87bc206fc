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
 *   cutReply     level 0  {"filler": "xxx..."} of params.bytes characters, and the process
 *                         dies while it writes that reply: once params.cut bytes of what it
 *                         writes to the server (the CGI reply on standard output, or the
 *                         FastCGI records on the request's connection) have reached the
 *                         server, it kills itself (SIGKILL) and nothing more arrives. A cut of
 *                         0 lets the whole reply through: the reference of the others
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
#define _GNU_SOURCE /* F_SETPIPE_SZ, and POSIX beside C99 */
#include <kivcgijson.h>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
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

/* The descriptor the reply goes out on: standard output of a CGI program; of a FastCGI
 * process, the connection of the request (a connected socket; descriptor 0 is the listening
 * one). -1 when there is none. */
static int reply_fd(void) {
#ifdef PROBE_FASTCGI
    for (int fd = 1; fd < 1024; ++fd) {
        struct stat st;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && !listening)
            return fd;
    }
    return -1;
#else
    return STDOUT_FILENO;
#endif
}

/* The cut of cutReply: what the process writes on the reply's descriptor goes into a small
 * pipe instead, which a timer's signal handler drains, handing the bytes on to the server
 * (cut_real) until cut_left of them have passed; then the process kills itself (SIGKILL). No
 * other process or thread is started for it: the account's process limit, which every
 * service of the account shares, may be reached already. */
static int cut_pipe = -1;
static int cut_real = -1;
static long cut_left;

static void cut_stop(void) {
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    close(cut_pipe);
    close(cut_real);
    cut_pipe = cut_real = -1;
}

/* Hands on what the pipe holds; true while there may be more (it is not at its end). */
static int cut_pass(void) {
    char buffer[4096];
    for (;;) {
        size_t want = cut_left < (long)sizeof buffer ? (size_t)cut_left : sizeof buffer;
        ssize_t got = read(cut_pipe, buffer, want);
        if (got == 0)
            return 0;
        if (got < 0)
            return errno == EAGAIN || errno == EINTR;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(cut_real, buffer + done, (size_t)(got - done));
            if (put <= 0)
                return 0;
            done += put;
        }
        cut_left -= got;
        if (cut_left <= 0)
            kill(getpid(), SIGKILL);
    }
}

static void cut_on_timer(int sig) {
    (void)sig;
    int saved = errno;
    if (cut_pipe >= 0 && !cut_pass())
        cut_stop();
    errno = saved;
}

/* A CGI program that has written less than the cut has exited: what is left goes on. */
static void cut_at_exit(void) {
    if (cut_pipe < 0)
        return;
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    close(STDOUT_FILENO);
    fcntl(cut_pipe, F_SETFL, 0);
    while (cut_pass())
        ;
    cut_stop();
}

static int die_after(int fd, long cut) {
    int relay[2];
    if (cut_pipe >= 0 || pipe(relay) != 0)
        return 0;
    fcntl(relay[1], F_SETPIPE_SZ, 4096);
    fcntl(relay[0], F_SETFL, O_NONBLOCK);
    cut_real = dup(fd);
    if (cut_real < 0 || dup2(relay[1], fd) < 0)
        return 0;
    close(relay[1]);
    cut_pipe = relay[0];
    cut_left = cut;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = cut_on_timer;
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, NULL);
    atexit(cut_at_exit);
    struct itimerval every = {{0, 1000}, {0, 1000}};
    return setitimer(ITIMER_REAL, &every, NULL) == 0;
}

static int cut_reply(json_t *params, json_t **result) {
    mark("cutReply");
    json_int_t bytes = json_integer_value(json_object_get(params, "bytes"));
    json_int_t cut = json_integer_value(json_object_get(params, "cut"));
    if (bytes < 0 || bytes > (64 << 20))
        return 0;
    char *filler = malloc((size_t)bytes + 1);
    if (filler == NULL)
        return 0;
    memset(filler, 'x', (size_t)bytes);
    filler[bytes] = '\0';
    *result = json_pack("{s:s}", "filler", filler);
    free(filler);
    if (*result == NULL)
        return 0;
    int fd = reply_fd();
    return cut <= 0 || (fd >= 0 && die_after(fd, (long)cut));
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
PROBE_METHOD(cut_reply, "cutReply", KIVCGI_ACCESS_NONE, cut_reply)

static const kivcgi_method *const methods[] = {&listing_method,
                                               &whoami_method,
                                               &level1_method,
                                               &level2_method,
                                               &level3_method,
                                               &level4_method,
                                               &memory_peak_method,
                                               &environment_method,
                                               &fail_method,
                                               &cut_reply_method,
                                               NULL};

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
