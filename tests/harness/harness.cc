/*
 * Runs each request in a forked child whose standard input, standard output and report are pipes,
 * and drives it from a poll loop in the parent. The child makes the calls, then sends its
 * counters, logs and events back as one binary report, which the parent decodes into a result in
 * exactly the order they were written. Raw bytes are enough for that, since both ends are the same
 * program image. On top of this sit a check of a single outcome and the sweeps, which repeat the
 * run with the failing allocation moved one step further each time.
 */
#include "harness.h"

#include <gtest/gtest.h>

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

// ---- The report the child sends back ----

void put_raw(std::string &out, const void *data, size_t size) {
    out.append(static_cast<const char *>(data), size);
}
void put_long(std::string &out, long value) {
    put_raw(out, &value, sizeof value);
}
void put_string(std::string &out, std::string_view text) {
    // The length goes first, so the text may hold any bytes, zero bytes included.
    put_long(out, static_cast<long>(text.size()));
    put_raw(out, text.data(), text.size());
}

// Decodes the report from the front, consuming what it returns. Once a read fails, ok stays false,
// so a caller can make a series of reads and test it once at the end; loops that use a decoded
// count test it on each turn.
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
        // A length that is negative or exceeds the bytes left marks the report as cut short,
        // before anything is copied.
        if (!ok || size < 0 || static_cast<size_t>(size) > data.size()) {
            ok = false;
            return {};
        }
        std::string text(data.data(), static_cast<size_t>(size));
        data.remove_prefix(static_cast<size_t>(size));
        return text;
    }
};

// Loops because a pipe may take only part of the bytes per write; an interrupted write is
// repeated.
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

// The kernel reports a high-water mark, so within one process the figure never falls. A failed
// query gives 0.
long max_rss_kib() {
    rusage usage{};
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : 0;
}

[[noreturn]] void run_child(const request &req, int report_fd) {
    for (const char *name : {"REQUEST_METHOD", "CONTENT_LENGTH"})
        unsetenv(name);
    for (const auto &[name, value] : req.env)
        setenv(name.c_str(), value.c_str(), 1);
    // Exit code 97 makes the parent see exited as false, so a test never runs under the wrong uid
    // unnoticed.
    if (req.uid && setresuid(*req.uid, *req.uid, *req.uid) != 0)
        _exit(97);

    ks::install_log_capture();
    ks::install_jansson_allocator();
    ks::logs.clear();
    ks::events.clear();
    ks::jansson_live = 0;
    ks::jansson_faults.arm(req.json_fail_at, req.json_fail_mode == fail_mode::persistent);
    ks::glib_faults.arm(req.glib_fail_at, req.glib_fail_mode == fail_mode::persistent);

    std::vector<int> rcs;
    const long rss_start = max_rss_kib();
    for (int i = 0; i < req.calls; ++i)
        rcs.push_back(kivcgi_handle_request(req.versions, req.methods));
    const long rss_peak = max_rss_kib();

    // Injection ends here, so reading the rest of the input and building the report run without
    // injected failures.
    ks::jansson_faults.disarm();
    ks::glib_faults.disarm();

    std::string stdin_rest;
    if (req.read_stdin_rest) {
        char piece[4096];
        // Reading through stdio also returns bytes that earlier stdio reads had already pulled
        // into the buffer; a plain read on the descriptor would miss them.
        size_t got = 0;
        while ((got = std::fread(piece, 1, sizeof piece, stdin)) > 0)
            stdin_rest.append(piece, got);
    }

    // run() reads these fields back by position alone, so any field added, dropped or moved here
    // needs the same change there.
    std::string report;
    put_long(report, static_cast<long>(rcs.size()));
    for (int rc : rcs)
        put_long(report, rc);
    put_long(report, ks::jansson_live);
    put_long(report, ks::jansson_faults.allocs);
    put_long(report, ks::jansson_faults.injected);
    put_long(report, ks::glib_faults.allocs);
    put_long(report, ks::glib_faults.injected);
    put_long(report, static_cast<long>(ks::logs.size()));
    for (const auto &line : ks::logs) {
        put_long(report, line.level);
        put_string(report, line.message);
    }
    put_long(report, static_cast<long>(ks::events.size()));
    for (const auto &event : ks::events)
        put_string(report, event);
    put_long(report, rss_start);
    put_long(report, rss_peak);
    put_string(report, stdin_rest);
    // _exit runs no exit handlers and flushes no stdio buffers, so the copied test process does
    // not finish as a second test program, and reply bytes left unflushed by the calls do not show
    // up in result::out.
    _exit(write_all(report_fd, report) ? 0 : 98);
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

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
    // A child may exit without reading all its input. The write then fails with EPIPE, which the
    // loop handles, instead of a signal ending the test process.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], rep[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(rep) != 0)
        std::abort();
    // Text still buffered at the fork would be copied into the child and could come out in front
    // of the reply.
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
        // The child must drop its own copy of in[1], or its standard input would never reach end
        // of file.
        for (int fd : {in[0], in[1], out[0], out[1], rep[0]})
            close(fd);
        run_child(req, rep[1]);
    }
    // With the write ends closed here, a read returns 0 once the child has gone; otherwise the
    // loop below would wait forever.
    close(in[0]);
    close(out[1]);
    close(rep[1]);
    // A blocking write of a large body could deadlock: the parent stuck on a full input pipe while
    // the child is stuck on a full output pipe.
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
    // Ends when both outputs are closed, whether or not the whole body was taken.
    while (out_open || rep_open) {
        pollfd fds[3];
        nfds_t count = 0;
        if (out_open)
            fds[count++] = {out[0], POLLIN, 0};
        if (rep_open)
            fds[count++] = {rep[0], POLLIN, 0};
        // Input is added last, so setting in_fd to -1 while the entries are handled cannot affect
        // a later one.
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
                // With trickle 4, a body of 10 bytes goes out as 4, 4 and 2.
                const size_t piece =
                    req.trickle > 0 ? std::min(req.trickle, pending.size()) : pending.size();
                const ssize_t n = ::write(in_fd, pending.data(), piece);
                if (n > 0)
                    pending.remove_prefix(static_cast<size_t>(n));
                // Closing after the last byte gives the child its end of file. On EAGAIN or EINTR
                // the bytes stay pending for the next round.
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
    // A signal, or an exit code such as 97 or 98, counts as not having run to the end.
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
    // A report cut short overrides a good exit status, because the fields after the cut hold no
    // real values.
    if (!r.ok)
        res.exited = false;
    return res;
}

const std::string bare_500(ks::bare_500_reply);

// Judges the return value of the last call only, against the output of all calls together. The
// first rule broken is the one reported through why, which may be null.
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

const char *name_of(fail_mode mode) {
    return mode == fail_mode::transient ? "transient" : "persistent";
}

// For a call with 3 allocations, steps 1 to 3 each inject a failure and step 4 returns 0, so the
// count for that mode is 3. Reaching the limit without such a step is a test failure.
sweep_counts sweep_steps(const std::function<long(const sweep_step &)> &attempt, long limit) {
    sweep_counts counts;
    for (fail_mode mode : {fail_mode::transient, fail_mode::persistent}) {
        long &injected_steps = mode == fail_mode::transient ? counts.transient : counts.persistent;
        bool finished = false;
        for (long at = 1; at <= limit && !finished; ++at) {
            SCOPED_TRACE(std::string(name_of(mode)) + " failure of allocation " +
                         std::to_string(at));
            if (attempt({mode, at}) == 0)
                finished = true;
            else
                ++injected_steps;
        }
        EXPECT_TRUE(finished) << "the call kept allocating (" << name_of(mode) << ")";
    }
    return counts;
}

sweep_counts sweep(const request &req, allocator which, const std::string &clean,
                   const std::function<void(const sweep_step &, const result &)> &check,
                   long limit) {
    return sweep_steps(
        [&](const sweep_step &step) -> long {
            request failing = req;
            (which == allocator::jansson ? failing.json_fail_at : failing.glib_fail_at) = step.at;
            (which == allocator::jansson ? failing.json_fail_mode : failing.glib_fail_mode) =
                step.mode;
            const result r = run(failing);
            EXPECT_TRUE(r.exited) << "status " << r.wait_status;
            EXPECT_EQ(r.live_json, 0);
            // Every call must agree with the output: with 2 calls, {1, 1} if nothing was written,
            // otherwise {0, 0}.
            EXPECT_EQ(r.rc, std::vector<int>(r.rc.size(), r.out.empty() ? 1 : 0))
                << printable(r.out);
            const long injected = which == allocator::jansson ? r.json_injected : r.glib_injected;
            // Nothing injected means the position lies past the last allocation, so this run must
            // match the undisturbed reply.
            if (injected == 0)
                EXPECT_EQ(r.out, clean) << "the run that injects nothing\n" << printable(r.out);
            else
                check(step, r);
            return injected;
        },
        limit);
}

} // namespace kt
