// What the test bench and the fuzz target share, in process: the catalogue of error codes as
// a client reads it, the framing of the replies, a counting Jansson allocator and the
// library's GLib try-allocations with failure injection, the capture of the log, the record
// of what handlers and get_impl were called with, and the check of a response envelope's
// shape. No GoogleTest here: the fuzz target links it too.
#pragma once

#include "kivcgijson.h"

#include <jansson.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

// ---- The catalogue: every code the library answers with, and its message ----

struct catalogue_entry {
    int code;
    const char *message;
};
extern const catalogue_entry catalogue[11];
// The message of a code, or null when the code is not in the catalogue.
const char *catalogue_message(long long code);
// The error object of a catalogue code as the library writes it:
// {"code": 2004, "message": "Method not supported."}.
std::string error_json(int code);

// ---- The reply on standard output ----

inline constexpr std::string_view reply_head =
    "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n";
inline constexpr std::string_view reply_tail = "\r\n";
inline constexpr std::string_view bare_500_reply = "Status: 500 Internal Server Error\r\n\r\n";
// The exact bytes of a 200 reply with this JSON text.
std::string reply_200(std::string_view json);
// The reply's JSON text, without framing; empty when `out` is not a complete 200 reply.
std::string body_of(std::string_view out);
// Bytes made readable for failure messages: CR and LF shown as \r and \n.
std::string printable(std::string_view bytes);

// ---- Jansson values of the checks themselves ----

struct json_decref_deleter {
    void operator()(json_t *value) const noexcept { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_decref_deleter>;
// The JSON text of a value as the library writes it (JSON_PRESERVE_ORDER), "NULL" for null.
std::string dump(const json_t *value);

// ---- Allocation counting and failure injection ----

// Counts the allocations of one kind while armed and says which of them fail: number
// `fail_at` (1-based) alone (transient) or with every one after it (persistent). While
// paused, allocations are counted but never failed.
struct fault_counter {
    long allocs = 0;
    long injected = 0;
    long fail_at = 0; // 0: nothing fails
    bool persistent = false;
    bool armed = false;
    bool paused = false;

    void arm(long at, bool keep_failing) {
        *this = {};
        fail_at = at;
        persistent = keep_failing;
        armed = true;
    }
    void disarm() { armed = false; }
    // Counts one allocation; true when it is to fail.
    bool next() {
        if (!armed)
            return false;
        ++allocs;
        if (paused || fail_at <= 0 || allocs < fail_at || (allocs > fail_at && !persistent))
            return false;
        ++injected;
        return true;
    }
};

// Jansson's allocations, through the allocator that install_jansson_allocator() sets with
// json_set_alloc_funcs, and the Jansson blocks alive (counted whether armed or not).
extern fault_counter jansson_faults;
extern long jansson_live;
void install_jansson_allocator();
// The library's GLib try-allocations (g_try_malloc, g_try_malloc_n, g_try_realloc): this
// library defines them over GLib's, for the library's objects (an executable that exports
// them, or one that links the pipeline in).
extern fault_counter glib_faults;

// ---- The log ----

struct log_line {
    unsigned level; // GLib log level flags, without G_LOG_FLAG_*
    std::string message;
    bool operator==(const log_line &) const = default;
};
// Every message logged since the last clear, in order, once install_log_capture() ran.
extern std::vector<log_line> logs;
void install_log_capture();

// ---- What handlers and get_impl were called with ----

// Entries in call order: "get_impl NAME MAJOR", "handler NAME ...". Only while `recording`.
extern bool recording;
extern std::vector<std::string> events;
void record(std::string event);

// ---- The shape of a response envelope ----

// "apiVersion", an optional "context", "method" (strings, in this order), then exactly one of
// "data" and "error". An "error" is an object of "code" and "message" in this order, with
// the catalogue's message for a catalogue code; one member may be missing where it could not
// be made (a partial error).
struct shape_rules {
    // The versions "apiVersion" may name; null: any string.
    const kivcgi_api_version *const *versions = nullptr;
    // An "error" the handlers give that is none of the above: a string, a code outside the
    // catalogue (0: none).
    const char *handler_error_string = nullptr;
    int handler_error_code = 0;
    // An error object with neither member (both could not be made).
    bool empty_error = false;
};
struct shape {
    bool ok = true;
    std::string why; // when not ok
    bool partial_error = false;
};
shape check_envelope(const json_t *envelope, const shape_rules &rules = {});
// A response: one envelope, or for `batch_size` >= 0 an array of that many envelopes.
shape check_response(const json_t *response, long batch_size, const shape_rules &rules = {});

} // namespace ks
