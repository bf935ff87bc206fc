/*
 * settings_store.c - the device's settings and the file that keeps them (settings_store.h),
 * for both programs of the example.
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
 */
#define _DEFAULT_SOURCE /* POSIX.1-2008, and flock() */

#include "settings_store.h"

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

#define DEFAULT_HOSTNAME "kv200"
#define DEFAULT_LED_BRIGHTNESS 80

int settings_valid_hostname(const char *name) {
    size_t length = strlen(name);
    if (length == 0 || length > SETTINGS_HOSTNAME_MAX || name[0] == '-' || name[length - 1] == '-')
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

int settings_valid_led_brightness(json_int_t value) {
    return value >= 0 && value <= SETTINGS_LED_BRIGHTNESS_MAX;
}

json_t *settings_to_json(const struct settings *settings) {
    return json_pack("{s:s, s:I}", "hostname", settings->hostname, "ledBrightness",
                     settings->led_brightness);
}

#define SETTINGS_TEXT_MAX 4096 /* settings take about 100 bytes: a longer file is damaged */

/* One line on standard error, after the program's name; format as printf(). */
static void log_line(const char *format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    fprintf(stderr, "%s: %s\n", settings_program_name,
            line); /* one write: lines do not interleave */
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
    else if (!settings_valid_hostname(hostname) || !settings_valid_led_brightness(led_brightness))
        damage = "a value out of range";
    else {
        strcpy(settings->hostname, hostname);
        settings->led_brightness = led_brightness;
    }
    json_decref(stored);
    return damage;
}

int settings_load(struct settings *settings) {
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

int settings_update(const char *hostname, const json_int_t *led_brightness,
                    struct settings *settings) {
    struct storage storage;
    int stored = open_storage(&storage) && settings_load(settings);
    if (stored) {
        if (hostname != NULL)
            strcpy(settings->hostname, hostname);
        if (led_brightness != NULL)
            settings->led_brightness = *led_brightness;
        stored = store_settings(&storage, settings);
    }
    close_storage(&storage);
    return stored;
}
