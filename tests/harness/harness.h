// The test bench: runs kivcgi_handle_request the way a web server runs a CGI program, in a
// forked child with a chosen environment and standard input, and collects what a user can
// see: the exact bytes on standard output, the return value, the log lines, the calls of
// get_impl and handlers, and the Jansson blocks still alive afterwards.
#pragma once

#include "kivcgijson.h"
#include "support.h"

#include <glib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

using ks::log_line;

// How allocation failure is injected during the call.
enum class fail_mode { transient, persistent };

struct request {
    // Environment variables set for the call; variables not named are unset. (The
    // variables of the test process itself, such as the wrappers' settings, stay.)
    std::map<std::string, std::string> env;
    std::string body;         // standard input
    size_t trickle = 0;       // >0: standard input arrives in pieces of this many bytes
    bool stdout_full = false; // standard output is /dev/full
    std::optional<uid_t> uid; // effective (and real) uid of the child, set with setresuid
    int calls = 1;            // calls of kivcgi_handle_request in the same process
    // After the calls, read what standard input still holds (through stdio, as the program
    // would go on reading) into result::stdin_rest.
    bool read_stdin_rest = false;
    // Fail Jansson allocation number N (1-based) of the call, alone or with all later ones.
    long json_fail_at = 0;
    fail_mode json_fail_mode = fail_mode::transient;
    // Fail the library's GLib try-allocation number N (g_try_malloc, g_try_malloc_n,
    // g_try_realloc) of the call.
    long glib_fail_at = 0;
    fail_mode glib_fail_mode = fail_mode::transient;

    const kivcgi_api_version *const *versions = nullptr;
    const kivcgi_method *const *methods = nullptr;
};

struct result {
    bool exited = false; // the child ran to its end (no crash, no abort)
    int wait_status = 0;
    std::vector<int> rc; // return value of each call
    std::string out;     // every byte written to standard output
    std::vector<log_line> logs;
    std::vector<std::string> events; // what handlers and get_impl recorded, in order
    long live_json = -1;             // Jansson blocks alive after the calls
    long json_allocs = 0;            // Jansson allocations made (attempted) during the calls
    long json_injected = 0;          // Jansson allocations failed on purpose
    long glib_allocs = 0;
    long glib_injected = 0;
    // The child's resident set (getrusage ru_maxrss, KiB) just before the first call and its
    // peak after the last one; the difference is what the calls added. The start figure
    // includes the pages the child shares with the test process from the fork.
    long rss_start_kib = 0;
    long rss_peak_kib = 0;
    // With request::read_stdin_rest: the bytes the calls left unread on standard input.
    std::string stdin_rest;

    int last_rc() const { return rc.empty() ? -1 : rc.back(); }
};

// A POST of `body` with a CONTENT_LENGTH of its exact length.
request post(std::string body, const kivcgi_api_version *const *versions,
             const kivcgi_method *const *methods);

result run(const request &req);

// Called from handlers and get_impl functions of a test's tables (in the child): the
// entries arrive in result::events in call order.
using ks::record;
// The JSON text of a value as the library writes it (JSON_PRESERVE_ORDER), "NULL" for null.
using ks::dump;

// The exact bytes of a 200 reply with this JSON text, and of the bare 500 reply.
using ks::reply_200;
extern const std::string bare_500;

// Bytes made readable for failure messages; a 200 reply's JSON text (empty for others).
using ks::body_of;
using ks::printable;

// ---- Allocation failure, tried everywhere ----
//
// A sweep fails allocation 1, 2, 3 ... of a call in turn, once in transient mode (only that
// one fails) and once in persistent mode (it and every later one fail), until a run injects
// nothing: then every allocation of the call has been tried.

// Which allocations a sweep fails: Jansson's, or the library's GLib try-allocations.
enum class allocator { jansson, glib };

struct sweep_step {
    fail_mode mode;
    long at; // the allocation that fails (with all later ones in persistent mode)
};
const char *name_of(fail_mode mode);

// The loop alone, for calls that do not go through run(): `attempt` makes the call with the
// step's failure and returns how many failures it injected. Returns per mode the number of
// steps that injected one.
struct sweep_counts {
    long transient = 0;
    long persistent = 0;
};
sweep_counts sweep_steps(const std::function<long(const sweep_step &)> &attempt,
                         long limit = 100000);

// `req` through run() with each failure: `check` sees every run that injected a failure
// (inside a SCOPED_TRACE naming the mode and the position); the run that injects nothing
// must write `clean`, exactly. Every run must run to its end and leave no Jansson value
// alive, and its return value must say whether it wrote anything.
sweep_counts sweep(const request &req, allocator which, const std::string &clean,
                   const std::function<void(const sweep_step &, const result &)> &check,
                   long limit = 100000);

// True for exactly the outcomes a call may have: a complete 200 reply whose JSON text
// parses, the bare 500 reply, or nothing written with return value 1.
bool acceptable_outcome(const result &r, std::string *why = nullptr);

} // namespace kt
