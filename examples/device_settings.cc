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
//    it). Each handler is wrapped in guarded<>, which turns any exception into error 8000;
//  - the storage (the same files, lock and log lines as in C) closes its descriptors itself,
//    and setSettings holds the lock for as long as its storage object lives.
//
// The program may use the C++ standard library freely; libkivcgijson itself does not
// depend on it.
#include <kivcgijson.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr const char *default_hostname = "kv200";
constexpr json_int_t default_led_brightness = 80;
constexpr std::size_t hostname_max = 63;
constexpr json_int_t led_brightness_max = 100;

struct settings {
    std::string hostname = default_hostname;
    json_int_t led_brightness = default_led_brightness;
};

// A host name label: 1 to 63 letters, digits and hyphens, not starting or ending with one.
bool valid_hostname(std::string_view name) {
    if (name.empty() || name.size() > hostname_max || name.front() == '-' || name.back() == '-')
        return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool valid_led_brightness(json_int_t value) {
    return value >= 0 && value <= led_brightness_max;
}

json_ptr settings_to_json(const settings &settings) {
    return json_ptr(json_pack("{s:s, s:I}", "hostname", settings.hostname.c_str(), "ledBrightness",
                              settings.led_brightness));
}

// ---- Storage ---------------------------------------------------------------------------
//
// The rules of device_settings.c, "Storage": setSettings loads, changes and stores under an
// exclusive flock() on settings.json.lock; a store writes a new file, fsyncs it, renames it
// over the settings and fsyncs the directory, so getSettings needs no lock; the files get
// mode 0660 and the directory's group; a damaged file reads as the factory settings with a
// warning, an unreadable one is an internal error. Problems go to standard error, which the
// web server keeps in its error log. Here, descriptors close themselves (unique_fd), and the
// lock is held for as long as a storage object lives.

constexpr const char *program_name = "device-settings-cxx";
constexpr std::size_t settings_text_max = 4096; // settings take about 100 bytes

// One line on standard error, after the program's name; format as printf().
void log_line(const char *format, ...) {
    std::array<char, 1024> line;
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line.data(), line.size(), format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "%s: %s\n", program_name, line.data()); // one write per line
}

// A file descriptor that closes itself; -1 holds none.
class unique_fd {
  public:
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { close(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd) noexcept {
        close();
        fd_ = fd;
    }
    // Closes it now, for a caller that must know whether close() succeeded.
    int close() noexcept {
        const int status = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return status;
    }

  private:
    int fd_;
};

// The storage path from the server's configuration (DEVICE_SETTINGS_FILE), if any.
const char *settings_path() {
    const char *path = std::getenv("DEVICE_SETTINGS_FILE");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

// Takes the settings from the text of a settings file. Returns nullptr when it holds valid
// settings, or else what is wrong with it, leaving `settings` unchanged.
const char *parse_settings(std::string_view text, settings &settings, json_error_t &error) {
    if (text.size() > settings_text_max)
        return "too long";
    const json_ptr stored(json_loadb(text.data(), text.size(), 0, &error));
    if (!stored)
        return error.text;
    const char *hostname = nullptr;
    json_int_t led_brightness = 0;
    if (json_unpack_ex(stored.get(), &error, 0, "{s:s, s:I}", "hostname", &hostname,
                       "ledBrightness", &led_brightness) != 0)
        return error.text;
    if (!valid_hostname(hostname) || !valid_led_brightness(led_brightness))
        return "a value out of range";
    settings.hostname = hostname;
    settings.led_brightness = led_brightness;
    return nullptr;
}

// The stored settings: the factory settings when no storage is configured, when nothing is
// stored yet, or when the file is damaged; nothing, after logging why, when the file exists
// but cannot be read.
std::optional<settings> load_settings() {
    settings loaded;
    const char *path = settings_path();
    if (path == nullptr)
        return loaded;
    const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd && errno == ENOENT)
        return loaded; // nothing stored yet
    if (!fd) {
        log_line("cannot read the settings: open %s: %s", path, std::strerror(errno));
        return std::nullopt;
    }
    std::array<char, settings_text_max + 1> text; // one byte more tells a file that is too long
    std::size_t length = 0;
    ssize_t count = 0;
    while (length < text.size() &&
           (count = read(fd.get(), text.data() + length, text.size() - length)) > 0)
        length += static_cast<std::size_t>(count);
    if (count < 0) {
        log_line("cannot read the settings: read %s: %s", path, std::strerror(errno));
        return std::nullopt;
    }

    json_error_t error;
    if (const char *damage = parse_settings({text.data(), length}, loaded, error))
        log_line("warning: %s holds no valid settings (%s); using the factory settings", path,
                 damage);
    return loaded;
}

// Logs the step of a store that failed, with the reason errno gives; returns false.
bool store_failed(const char *step, const std::string &file) {
    log_line("cannot store the settings: %s %s: %s", step, file.c_str(), std::strerror(errno));
    return false;
}

// The settings file, the files beside it, and its directory, open, with the directory's
// group. Once open_storage() has succeeded, the lock is held until the object is destroyed.
struct storage {
    std::string path;
    std::string lock_path;
    std::string new_path; // the new file of a store
    std::string directory;
    unique_fd directory_fd;
    gid_t group = 0;
    unique_fd lock_fd;
};

// Opens the lock file, making it first when it is missing: under a name of its own, given the
// directory's group and mode 0660, and only then linked in place, so no account ever finds a
// lock file that it cannot open. link() never replaces a file: when two processes make it at
// once, one lock file wins and both use it.
int open_lock_file(const storage &storage) {
    const int fd = open(storage.lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    std::string made = storage.lock_path + ".XXXXXX";
    const unique_fd made_fd(mkstemp(made.data()));
    if (!made_fd)
        return -1;
    const bool ok = fchown(made_fd.get(), static_cast<uid_t>(-1), storage.group) == 0 &&
                    fchmod(made_fd.get(), 0660) == 0 &&
                    (link(made.c_str(), storage.lock_path.c_str()) == 0 || errno == EEXIST);
    const int error = errno;
    unlink(made.c_str());
    errno = error;
    return ok ? open(storage.lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
}

// Opens the storage and waits for the lock. Returns false, after logging why, when it cannot.
bool open_storage(storage &storage) {
    const char *path = settings_path();
    if (path == nullptr) {
        log_line("cannot store the settings: DEVICE_SETTINGS_FILE is not set");
        return false;
    }
    storage.path = path;
    storage.lock_path = storage.path + ".lock";
    storage.new_path = storage.path + ".new";
    const std::size_t slash = storage.path.rfind('/');
    storage.directory = slash == std::string::npos ? "."
                        : slash == 0               ? "/"
                                                   : storage.path.substr(0, slash);

    struct stat status;
    storage.directory_fd.reset(open(storage.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!storage.directory_fd || fstat(storage.directory_fd.get(), &status) != 0)
        return store_failed("open", storage.directory);
    storage.group = status.st_gid;
    storage.lock_fd.reset(open_lock_file(storage));
    if (!storage.lock_fd)
        return store_failed("open", storage.lock_path);
    if (flock(storage.lock_fd.get(), LOCK_EX) != 0)
        return store_failed("lock", storage.lock_path);
    return true;
}

bool write_all(int fd, const char *data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0)
            return false;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Replaces the settings file with one that holds `settings`. Called with the lock held, so the
// new file can have a fixed name: no other store runs, and one that a store killed halfway
// left behind is replaced. Returns false, after logging which step failed, when the settings
// were not stored; no new file is left behind then.
bool store_settings(const storage &storage, const settings &settings) {
    std::array<char, settings_text_max> text;
    const json_ptr json = settings_to_json(settings);
    const std::size_t length =
        json ? json_dumpb(json.get(), text.data(), text.size(), JSON_PRESERVE_ORDER) : 0;
    if (length == 0 || length > text.size()) {
        log_line("cannot store the settings: out of memory");
        return false;
    }
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    unique_fd fd(open(storage.new_path.c_str(), flags, 0600));
    if (!fd && errno == EEXIST && unlink(storage.new_path.c_str()) == 0)
        fd.reset(open(storage.new_path.c_str(), flags, 0600)); // a killed store left one
    if (!fd)
        return store_failed("create", storage.new_path);

    // Each step runs once the ones before it succeeded; the first that fails is logged.
    const char *failed = nullptr;
    if (!write_all(fd.get(), text.data(), length))
        failed = "write";
    else if (fchown(fd.get(), static_cast<uid_t>(-1), storage.group) != 0)
        failed = "set the group of";
    else if (fchmod(fd.get(), 0660) != 0) // after fchown, which may clear mode bits
        failed = "set the mode of";
    else if (fsync(fd.get()) != 0)
        failed = "fsync";
    int error = errno;
    if (fd.close() != 0 && failed == nullptr) {
        failed = "close";
        error = errno;
    }
    if (failed == nullptr && std::rename(storage.new_path.c_str(), storage.path.c_str()) != 0) {
        failed = "rename";
        error = errno;
    }
    if (failed != nullptr) {
        unlink(storage.new_path.c_str());
        errno = error;
        return store_failed(failed, storage.new_path);
    }
    // The new settings are in place, but until the directory is on the disk a power loss may
    // bring the old ones back: the store has not succeeded yet.
    if (fsync(storage.directory_fd.get()) != 0)
        return store_failed("fsync", storage.directory);
    return true;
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
    const std::optional<settings> current = load_settings();
    if (!current)
        return fail(err_internal, result);
    return succeed(settings_to_json(*current), result);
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
    if ((hostname != nullptr && !valid_hostname(json_string_value(hostname))) ||
        (led_brightness != nullptr && !valid_led_brightness(json_integer_value(led_brightness))))
        return fail(err_invalid_value, result);
    std::size_t known = 0;
    known += hostname != nullptr ? 1 : 0;
    known += led_brightness != nullptr ? 1 : 0;
    if (json_object_size(params) != known)
        return fail(err_invalid_value, result); // a member the service does not know

    // Load, change and store under the lock, so that no other call stores in between.
    storage storage;
    if (!open_storage(storage))
        return fail(err_internal, result);
    std::optional<settings> updated = load_settings();
    if (!updated)
        return fail(err_internal, result);
    if (hostname != nullptr)
        updated->hostname = json_string_value(hostname);
    if (led_brightness != nullptr)
        updated->led_brightness = json_integer_value(led_brightness);
    if (!store_settings(storage, *updated))
        return fail(err_internal, result);
    return succeed(settings_to_json(*updated), result);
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

int main() {
#ifdef DEVICE_SETTINGS_FASTCGI
    // device-settings-cxx.fcgi: the same tables, served request after request by one process.
    return fastcgi_serve(supported_versions, methods);
#else
    return kivcgi_handle_request(supported_versions, methods);
#endif
}
