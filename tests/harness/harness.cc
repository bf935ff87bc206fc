#include "harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kt {
namespace {

// ---- State of the child process (each call runs in a fresh fork) ----

struct counters {
    long allocs = 0;
    long injected = 0;
    long fail_at = 0;
    bool persistent = false;
    bool armed = false;

    bool should_fail() {
        if (!armed)
            return false;
        ++allocs;
        if (fail_at > 0 && (allocs == fail_at || (persistent && allocs > fail_at))) {
            ++injected;
            return true;
        }
        return false;
    }
};

counters json_counters;
counters glib_counters;
long live_json_blocks = 0;
std::vector<log_line> child_logs;
std::vector<std::string> child_events;

void *counting_malloc(size_t size) {
    if (json_counters.should_fail())
        return nullptr;
    void *block = std::malloc(size);
    if (block != nullptr)
        ++live_json_blocks;
    return block;
}

void counting_free(void *block) {
    if (block != nullptr) {
        --live_json_blocks;
        std::free(block);
    }
}

void capture_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
    child_logs.push_back({static_cast<unsigned>(level) &
                              ~static_cast<unsigned>(G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          message != nullptr ? message : ""});
}

// ---- The report the child sends back ----

void put_raw(std::string &out, const void *data, size_t size) {
    out.append(static_cast<const char *>(data), size);
}
void put_long(std::string &out, long value) {
    put_raw(out, &value, sizeof value);
}
void put_string(std::string &out, std::string_view text) {
    put_long(out, static_cast<long>(text.size()));
    put_raw(out, text.data(), text.size());
}

struct reader {
    std::string_view data;
    bool ok = true;
    long get_long() {
        long value = 0;
        if (data.size() < sizeof value) {
            ok = false;
            return 0;
        }
        std::memcpy(&value, data.data(), sizeof value);
        data.remove_prefix(sizeof value);
        return value;
    }
    std::string get_string() {
        const long size = get_long();
        if (!ok || size < 0 || static_cast<size_t>(size) > data.size()) {
            ok = false;
            return {};
        }
        std::string text(data.data(), static_cast<size_t>(size));
        data.remove_prefix(static_cast<size_t>(size));
        return text;
    }
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

long max_rss_kib() {
    rusage usage{};
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : 0;
}

[[noreturn]] void run_child(const request &req, int report_fd) {
    for (const char *name : {"REQUEST_METHOD", "CONTENT_LENGTH"})
        unsetenv(name);
    for (const auto &[name, value] : req.env)
        setenv(name.c_str(), value.c_str(), 1);
    if (req.uid && setresuid(*req.uid, *req.uid, *req.uid) != 0)
        _exit(97);

    g_log_set_handler(
        nullptr,
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        capture_log, nullptr);
    json_set_alloc_funcs(counting_malloc, counting_free);
    child_logs.clear();
    child_events.clear();
    live_json_blocks = 0;
    json_counters = {0, 0, req.json_fail_at, req.json_fail_mode == fail_mode::persistent, true};
    glib_counters = {0, 0, req.glib_fail_at, req.glib_fail_mode == fail_mode::persistent, true};

    std::vector<int> rcs;
    const long rss_start = max_rss_kib();
    for (int i = 0; i < req.calls; ++i)
        rcs.push_back(kivcgi_handle_request(req.versions, req.methods));
    const long rss_peak = max_rss_kib();

    json_counters.armed = false;
    glib_counters.armed = false;

    std::string stdin_rest;
    if (req.read_stdin_rest) {
        char piece[4096];
        size_t got = 0;
        while ((got = std::fread(piece, 1, sizeof piece, stdin)) > 0)
            stdin_rest.append(piece, got);
    }

    std::string report;
    put_long(report, static_cast<long>(rcs.size()));
    for (int rc : rcs)
        put_long(report, rc);
    put_long(report, live_json_blocks);
    put_long(report, json_counters.allocs);
    put_long(report, json_counters.injected);
    put_long(report, glib_counters.allocs);
    put_long(report, glib_counters.injected);
    put_long(report, static_cast<long>(child_logs.size()));
    for (const auto &line : child_logs) {
        put_long(report, line.level);
        put_string(report, line.message);
    }
    put_long(report, static_cast<long>(child_events.size()));
    for (const auto &event : child_events)
        put_string(report, event);
    put_long(report, rss_start);
    put_long(report, rss_peak);
    put_string(report, stdin_rest);
    _exit(write_all(report_fd, report) ? 0 : 98);
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

void record(std::string event) {
    child_events.push_back(std::move(event));
}

request post(std::string body, const kivcgi_api_version *const *versions,
             const kivcgi_method *const *methods) {
    request req;
    req.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())}};
    req.body = std::move(body);
    req.versions = versions;
    req.methods = methods;
    return req;
}

result run(const request &req) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], rep[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(rep) != 0)
        std::abort();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        if (req.stdout_full) {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, STDOUT_FILENO);
            close(full);
        } else {
            dup2(out[1], STDOUT_FILENO);
        }
        for (int fd : {in[0], in[1], out[0], out[1], rep[0]})
            close(fd);
        run_child(req, rep[1]);
    }
    close(in[0]);
    close(out[1]);
    close(rep[1]);
    set_nonblocking(in[1]);
    set_nonblocking(out[0]);
    set_nonblocking(rep[0]);

    result res;
    std::string report;
    std::string_view pending = req.body;
    int in_fd = in[1];
    if (pending.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, rep_open = true;
    char buffer[65536];
    while (out_open || rep_open) {
        pollfd fds[3];
        nfds_t count = 0;
        if (out_open)
            fds[count++] = {out[0], POLLIN, 0};
        if (rep_open)
            fds[count++] = {rep[0], POLLIN, 0};
        if (in_fd >= 0)
            fds[count++] = {in_fd, POLLOUT, 0};
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == in_fd) {
                const size_t piece =
                    req.trickle > 0 ? std::min(req.trickle, pending.size()) : pending.size();
                const ssize_t n = ::write(in_fd, pending.data(), piece);
                if (n > 0)
                    pending.remove_prefix(static_cast<size_t>(n));
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
                    close(in_fd);
                    in_fd = -1;
                } else if (req.trickle > 0) {
                    usleep(200); // let the reader see each piece on its own
                }
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (fds[i].fd == out[0] ? res.out : report).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                (fds[i].fd == out[0] ? out_open : rep_open) = false;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out[0]);
    close(rep[0]);
    while (waitpid(pid, &res.wait_status, 0) < 0 && errno == EINTR) {
    }
    res.exited = WIFEXITED(res.wait_status) && WEXITSTATUS(res.wait_status) == 0;

    reader r{report};
    const long calls = r.get_long();
    for (long i = 0; r.ok && i < calls; ++i)
        res.rc.push_back(static_cast<int>(r.get_long()));
    res.live_json = r.get_long();
    res.json_allocs = r.get_long();
    res.json_injected = r.get_long();
    res.glib_allocs = r.get_long();
    res.glib_injected = r.get_long();
    const long logs = r.get_long();
    for (long i = 0; r.ok && i < logs; ++i) {
        const auto level = static_cast<unsigned>(r.get_long());
        res.logs.push_back({level, r.get_string()});
    }
    const long events = r.get_long();
    for (long i = 0; r.ok && i < events; ++i)
        res.events.push_back(r.get_string());
    res.rss_start_kib = r.get_long();
    res.rss_peak_kib = r.get_long();
    res.stdin_rest = r.get_string();
    if (!r.ok)
        res.exited = false;
    return res;
}

std::string dump(const json_t *value) {
    if (value == nullptr)
        return "NULL";
    char *text = json_dumps(value, JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
    std::string out = text != nullptr ? text : "<dump failed>";
    json_free_t free_fn = nullptr;
    json_get_alloc_funcs(nullptr, &free_fn);
    free_fn(text);
    return out;
}

constexpr std::string_view head = "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n";

std::string reply_200(std::string_view json) {
    std::string out(head);
    out += json;
    out += "\r\n";
    return out;
}

const std::string bare_500 = "Status: 500 Internal Server Error\r\n\r\n";

std::string printable(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n\n";
        else
            out += c;
    }
    return out;
}

std::string body_of(std::string_view out) {
    if (out.size() < head.size() + 2 || out.substr(0, head.size()) != head ||
        out.substr(out.size() - 2) != "\r\n")
        return {};
    return std::string(out.substr(head.size(), out.size() - head.size() - 2));
}

bool acceptable_outcome(const result &r, std::string *why) {
    auto fail = [why](std::string reason) {
        if (why != nullptr)
            *why = std::move(reason);
        return false;
    };
    if (!r.exited)
        return fail("the child did not run to its end (status " + std::to_string(r.wait_status) +
                    ")");
    if (r.live_json != 0)
        return fail(std::to_string(r.live_json) + " Jansson blocks alive");
    if (r.out.empty())
        return r.last_rc() == 1 ? true : fail("nothing written, but the call returned 0");
    if (r.last_rc() != 0)
        return fail("a reply was written, but the call returned " + std::to_string(r.last_rc()));
    if (r.out == bare_500)
        return true;
    const std::string json = body_of(r.out);
    if (json.empty())
        return fail("neither a 200 reply nor the bare 500 reply: " + printable(r.out));
    json_error_t error;
    json_t *parsed = json_loads(json.c_str(), 0, &error);
    if (parsed == nullptr)
        return fail("the JSON text does not parse (" + std::string(error.text) + "): " + json);
    json_decref(parsed);
    return true;
}

} // namespace kt

// ---- Allocation failure for the library's GLib try-allocations ----
// These definitions interpose GLib's functions for the library (the test executable exports
// them), so the bench can make the Nth try-allocation of a call fail.

namespace {
template <class F> F real_function(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" gpointer g_try_malloc(gsize size) {
    static auto real = real_function<gpointer (*)(gsize)>("g_try_malloc");
    return kt::glib_counters.should_fail() ? nullptr : real(size);
}

extern "C" gpointer g_try_malloc_n(gsize count, gsize size) {
    static auto real = real_function<gpointer (*)(gsize, gsize)>("g_try_malloc_n");
    return kt::glib_counters.should_fail() ? nullptr : real(count, size);
}

extern "C" gpointer g_try_realloc(gpointer block, gsize size) {
    static auto real = real_function<gpointer (*)(gpointer, gsize)>("g_try_realloc");
    return kt::glib_counters.should_fail() ? nullptr : real(block, size);
}
