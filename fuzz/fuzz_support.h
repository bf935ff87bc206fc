// The pieces of the fuzz target that stand around one call of kivcgi_handle_request: the
// process I/O bound to the fuzz input, the counting allocators with fault injection, the
// record of what handlers, get_impl and the log saw, and the reference model of a reply.
#pragma once

#include "kivcgijson.h"
#include "support.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fz {

// ---- The process I/O of one call (fuzz/io_fuzz.cc) ----

struct exchange {
    // What the call is given.
    const char *request_method = nullptr; // null: unset
    const char *content_length = nullptr; // null: unset
    const unsigned char *body = nullptr;  // standard input
    size_t body_size = 0;
    size_t piece_limit = 0; // 0: a read gets all it asks for; else 1..piece_limit bytes
    uint32_t prng = 1;      // picks the piece sizes
    bool write_fails = false;

    // What the call did.
    size_t consumed = 0; // body bytes handed out
    int zero_reads = 0;  // reads that returned 0 (end of input)
    int reads_after_eof = 0;
    int getenv_calls = 0;
    bool read_request_method = false;
    bool read_content_length = false;
    int syslog_calls = 0;
    bool getenv_before_syslog = false;
    int write_calls = 0;
    std::string written; // what the call tried to write, also when the write fails
};
extern exchange io;

// ---- Allocation counting and failure injection (fuzz/alloc_fuzz.cc) ----

// The counting itself is the support library's (ks::jansson_faults, ks::glib_faults,
// ks::jansson_live); this chooses what fails in one call.
enum class fault_target { none, jansson, glib };

struct allocation_control {
    fault_target target = fault_target::none;
    bool after_parse = false; // Jansson allocations are counted from the end of the parse
    long parse_injected = 0;  // parses failed as Jansson fails them when memory runs out
    long injected() const {
        return ks::jansson_faults.injected + ks::glib_faults.injected + parse_injected;
    }
};
extern allocation_control alloc;

void arm(fault_target target, bool persistent, long fail_at, bool after_parse);
void disarm();

// ---- What the call's callbacks and log saw (the support library's record and capture) ----

using ks::events;
using ks::install_log_capture;
using ks::log_line;
using ks::logs;
using ks::record;
using ks::recording;

[[noreturn]] void violation(const char *what, const std::string &detail);

// ---- The service of the fuzz target (fuzz/service.cc) ----

constexpr unsigned version_list_count = 4;
constexpr unsigned method_table_count = 4;
extern const kivcgi_api_version *const *const version_lists[version_list_count];
extern const kivcgi_method *const *const method_tables[method_table_count];
// The names under which get_impl functions and handlers record themselves.
const char *name_of(const kivcgi_method_impl *(*get_impl)(uint32_t));
const char *name_of(kivcgi_handler handler);

// ---- Jansson values of the fuzz target's own ----

using ks::json_ptr;

// ---- The reference model (fuzz/model.cc) ----

enum class reply_kind { reply_200, bare_500, nothing };

struct expectation {
    reply_kind kind = reply_kind::nothing;
    std::string json; // the JSON text of a 200 reply
    std::vector<log_line> logs;
    std::vector<std::string> events;
    // Reading: how many body bytes the call consumes, and whether it may instead find no
    // buffer for a length this large (then nothing is read and nothing is logged).
    size_t consumed = 0;
    bool buffer_may_fail = false;
    bool reads_content_length = false;
    int top_level_code = 0; // 2002, 8000, 4000, or 0 when the body was processed
    int root_type = -1;     // JSON type of the parsed body, -1 when it did not parse
    size_t root_size = 0;   // element count of an array body
};

// What a call with this exchange and these tables must do when no allocation fails.
expectation expect(const exchange &in, const kivcgi_api_version *const *versions,
                   const kivcgi_method *const *methods, uint32_t access_level);
// The caller's access level, worked out independently of the library.
uint32_t effective_access_level();
// The JSON text of a value in the form of the replies (JSON_PRESERVE_ORDER).
using ks::dump;
// The catalogue message for a code, or null.
using ks::catalogue_message;

} // namespace fz
