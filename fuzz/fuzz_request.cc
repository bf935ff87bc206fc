// libFuzzer target: one call of kivcgi_handle_request per input, in process, through the real
// pipeline. The first six bytes of an input choose the CGI environment, the tables, the read
// pattern and an optional fault; the rest is standard input.
//
//   byte 0  bits 0-2  REQUEST_METHOD: 0 unset, 1 "GET", 2 "post", 3 "", 4-7 "POST"
//           bits 3-4  version list: 0 many (latest 4294967295.4294967295), 1 "1.0, 2.1",
//                     2 "1.2, 2.3", 3 "0.5, 0.7"
//           bits 5-6  method table: 0 full, 1 "getSupportedVersions" only, 2 empty,
//                     3 "getSupportedVersions" with a handler of its own
//   byte 1  bits 0-3  CONTENT_LENGTH form, with L the length of standard input and k byte 2:
//                     0 unset; 1-3, 14, 15 L; 4 L-1-k (at least 0); 5 L+1+k; 6 -(1+k);
//                     7 garbage; 8 L with a suffix; 9 huge; 10 L after blanks or a sign;
//                     11 forms of zero; 12 L-1-(k%4) (at least 0); 13 the first k%33 bytes
//                     of the data, up to a NUL (the rest is standard input)
//           bit 4     Jansson allocations are counted from the end of the parse: fault 1
//                     then fails the Nth allocation of the processing after it
//   byte 2            k
//   byte 3            0: every read gets all it asks for; n: each read gets 1..n bytes
//   byte 4  bits 0-1  fault: 0 none, 1 Jansson allocation N fails, 2 the library's GLib
//                     try-allocation N fails, 3 writing the reply fails
//           bit 2     persistent: allocation N and every one after it fail
//           bits 3-7  high bits of N (N = (byte4 >> 3) << 8 | byte5)
//   byte 5            low byte of N
//   bytes 6-          standard input
//
// Every call must end in exactly one of: a complete 200 reply whose JSON parses and is one
// response envelope (an array of them for an array body), the bare 500 reply, or nothing
// written with result 1; the result is 0 whenever a reply was written; no Jansson block is
// left alive. When no fault was injected, the reply, the log lines and the calls of get_impl
// and the handlers must also be exactly those of the reference model (fuzz/model.cc).
#include "fuzz_support.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" const char *__asan_default_options() {
    // Allocations above 32 MiB fail as they would on a small machine: a huge CONTENT_LENGTH
    // then meets a failing g_try_malloc instead of libFuzzer's malloc limit.
    return "allocator_may_return_null=1:max_allocation_size_mb=32:detect_leaks=1";
}
extern "C" const char *__ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

namespace fz {
namespace {

constexpr std::string_view bare_500 = ks::bare_500_reply;
constexpr size_t header_size = 6;

uint32_t access_level = 0;
bool show = false; // KIVCGI_FUZZ_SHOW=1: print each call's reply and log lines to stderr

// ---- Decoding ----

struct input {
    const char *request_method = nullptr;
    bool content_length_set = false;
    std::string content_length;
    unsigned version_list = 0;
    unsigned method_table = 0;
    size_t piece_limit = 0;
    int fault = 0; // 0 none, 1 Jansson, 2 GLib, 3 write
    bool persistent = false;
    bool after_parse = false;
    long fail_at = 0;
    const unsigned char *body = nullptr;
    size_t body_size = 0;
};

const char *const garbage[] = {"abc", "",   " ",   "x1",   "0x10", "1e3", "--1",
                               "+-1", "\t", "NaN", "\xff", "- 1",  "+",   "-"};
const char *const suffixes[] = {"abc", " 1", ".5", "\n", "e9", "\xc3\xa9", "-1", "\0"};
const char *const huge[] = {"99999999999999999999999999",
                            "9223372036854775807",
                            "9223372036854775806",
                            "18446744073709551615",
                            "18446744073709551616",
                            "-9223372036854775808",
                            "-99999999999999999999",
                            "4294967296",
                            "2147483648",
                            "1099511627776",
                            "33554432",
                            "16777216"};
const char *const prefixes[] = {" ",  "  ",      "\t", "+",   " +", "\t +",
                                "\n", "\v\f\r ", "0",  "000", "+0", " 00"};
const char *const zeros[] = {"0", "-0", "+0", "00", " 0", "0abc"};

template <size_t N> const char *pick(const char *const (&table)[N], unsigned k) {
    return table[k % N];
}

input decode(const uint8_t *data, size_t size) {
    input in;
    static const char *const methods[] = {nullptr, "GET",  "post", "",
                                          "POST",  "POST", "POST", "POST"};
    in.request_method = methods[data[0] & 7];
    in.version_list = (data[0] >> 3) & 3;
    in.method_table = (data[0] >> 5) & 3;
    const unsigned form = data[1] & 15;
    const unsigned k = data[2];
    in.piece_limit = data[3];
    in.fault = data[4] & 3;
    in.persistent = (data[4] & 4) != 0;
    in.after_parse = (data[1] & 16) != 0;
    in.fail_at = static_cast<long>(data[4] >> 3) << 8 | data[5];
    in.body = data + header_size;
    in.body_size = size - header_size;

    in.content_length_set = form != 0;
    const std::string exact = std::to_string(in.body_size);
    auto less = [&](size_t by) {
        return std::to_string(in.body_size > by ? in.body_size - by : 0);
    };
    switch (form) {
    case 0:
        break;
    case 4:
        in.content_length = less(1 + k);
        break;
    case 5:
        in.content_length = std::to_string(in.body_size + 1 + k);
        break;
    case 6:
        in.content_length = "-" + std::to_string(1 + k);
        break;
    case 7:
        in.content_length = pick(garbage, k);
        break;
    case 8:
        in.content_length = exact + pick(suffixes, k);
        break;
    case 9:
        in.content_length = pick(huge, k);
        break;
    case 10:
        in.content_length = pick(prefixes, k) + exact;
        break;
    case 11:
        in.content_length = pick(zeros, k);
        break;
    case 12:
        in.content_length = less(1 + k % 4);
        break;
    case 13: {
        const size_t n = std::min<size_t>(k % 33, in.body_size);
        in.content_length.assign(reinterpret_cast<const char *>(in.body),
                                 strnlen(reinterpret_cast<const char *>(in.body), n));
        in.body += n;
        in.body_size -= n;
        break;
    }
    default:
        in.content_length = exact;
        break;
    }
    return in;
}

// ---- Reporting ----

std::string printable(std::string_view bytes, size_t limit = 4000) {
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const unsigned char c = bytes[i];
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    if (bytes.size() > limit)
        out += "...";
    return out;
}

const input *current = nullptr;
int current_rc = -1;
const expectation *current_expectation = nullptr;

std::string describe_call() {
    if (current == nullptr)
        return "";
    std::string out;
    out += "REQUEST_METHOD: " +
           (current->request_method ? '"' + printable(current->request_method) + '"'
                                    : std::string("unset")) +
           "\n";
    out += "CONTENT_LENGTH: " +
           (current->content_length_set ? '"' + printable(current->content_length) + '"'
                                        : std::string("unset")) +
           "\n";
    out += "version list " + std::to_string(current->version_list) + ", method table " +
           std::to_string(current->method_table) + ", pieces " +
           std::to_string(current->piece_limit) + ", fault " + std::to_string(current->fault) +
           (current->persistent ? " persistent" : " transient") +
           (current->after_parse ? " after the parse" : "") + " at " +
           std::to_string(current->fail_at) + ", injected " + std::to_string(alloc.injected()) +
           "\n";
    out += "stdin (" + std::to_string(current->body_size) + " bytes): " +
           printable({reinterpret_cast<const char *>(current->body), current->body_size}) + "\n";
    out += "result " + std::to_string(current_rc) + ", " + std::to_string(io.write_calls) +
           " write(s): " + printable(io.written) + "\n";
    out += "consumed " + std::to_string(io.consumed) + ", zero reads " +
           std::to_string(io.zero_reads) + ", Jansson blocks alive " +
           std::to_string(ks::jansson_live) + "\n";
    for (const auto &event : events)
        out += "  event: " + event + "\n";
    for (const auto &line : logs)
        out += "  log " + std::to_string(line.level) + ": " + printable(line.message) + "\n";
    if (current_expectation != nullptr) {
        const expectation &e = *current_expectation;
        out += "model: " +
               std::string(e.kind == reply_kind::reply_200  ? "200 "
                           : e.kind == reply_kind::bare_500 ? "bare 500"
                                                            : "nothing") +
               printable(e.json) + "\n";
        for (const auto &event : e.events)
            out += "  model event: " + event + "\n";
        for (const auto &line : e.logs)
            out +=
                "  model log " + std::to_string(line.level) + ": " + printable(line.message) + "\n";
    }
    return out;
}

#define CHECK(condition, what)                                                                     \
    do {                                                                                           \
        if (!(condition))                                                                          \
            violation(what, "check: " #condition);                                                 \
    } while (0)

// ---- Checks that hold whatever fails ----

// Every envelope has the shape of the support library's check: a version of the list, and
// for "error" an error object of the catalogue (members that could not be made left out),
// or what the service's handlers give instead (the string "refused", code -5 alone).
void check_envelope(const json_t *envelope, const kivcgi_api_version *const *versions) {
    ks::shape_rules rules;
    rules.versions = versions;
    rules.handler_error_string = "refused";
    rules.handler_error_code = -5;
    rules.empty_error = true;
    const ks::shape shape = ks::check_envelope(envelope, rules);
    if (!shape.ok)
        violation("a response envelope of the wrong shape", shape.why);
}

// The written bytes are the bare 500 reply, or a complete 200 reply whose JSON text parses, is
// in the form json_dumps gives it, and holds one envelope, or an array of them (one per
// element) for an array body.
void check_reply(std::string_view written, const expectation &model,
                 const kivcgi_api_version *const *versions) {
    if (written == bare_500)
        return;
    const std::string json = ks::body_of(written);
    CHECK(!json.empty(), "reply is neither a complete 200 reply nor the bare 500 reply");
    json_error_t error;
    json_ptr parsed(json_loads(json.c_str(), JSON_ALLOW_NUL, &error));
    CHECK(parsed != nullptr, "the JSON text of the reply does not parse");
    CHECK(dump(parsed.get()) == json, "the JSON text is not in the form json_dumps gives it");
    if (json_is_array(parsed.get())) {
        CHECK(model.root_type == JSON_ARRAY, "an array reply to a body that is no array");
        CHECK(json_array_size(parsed.get()) == model.root_size,
              "an array reply without one envelope per element");
        for (size_t i = 0; i < json_array_size(parsed.get()); ++i)
            check_envelope(json_array_get(parsed.get(), i), versions);
    } else {
        check_envelope(parsed.get(), versions);
    }
}

} // namespace

[[noreturn]] void violation(const char *what, const std::string &detail) {
    std::fprintf(stderr, "\n==== kivcgi fuzz: %s\n%s\n%s", what, detail.c_str(),
                 describe_call().c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace fz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ks::install_jansson_allocator();
    ks::recording = false;
    fz::install_log_capture();
    fz::access_level = fz::effective_access_level();
    fz::show = std::getenv("KIVCGI_FUZZ_SHOW") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fz;
    if (size < header_size)
        return -1;
    const input in = decode(data, size);
    const kivcgi_api_version *const *versions = version_lists[in.version_list];
    const kivcgi_method *const *methods = method_tables[in.method_table];

    io = exchange{};
    io.request_method = in.request_method;
    io.content_length = in.content_length_set ? in.content_length.c_str() : nullptr;
    io.body = in.body;
    io.body_size = in.body_size;
    io.piece_limit = in.piece_limit;
    io.prng = 0x9e3779b9u ^ static_cast<uint32_t>(in.piece_limit * 2654435761u);
    io.write_fails = in.fault == 3;
    events.clear();
    logs.clear();
    current = &in;
    current_expectation = nullptr;
    CHECK(ks::jansson_live == 0, "Jansson blocks alive before the call");

    const fault_target target = in.fault == 1   ? fault_target::jansson
                                : in.fault == 2 ? fault_target::glib
                                                : fault_target::none;
    recording = true;
    arm(target, in.persistent, in.fail_at, in.after_parse);
    const int rc = kivcgi_handle_request(versions, methods);
    disarm();
    recording = false;
    current_rc = rc;

    // Checks that hold whatever fails.
    CHECK(rc == 0 || rc == 1, "result is neither 0 nor 1");
    CHECK(ks::jansson_live == 0, "Jansson blocks left alive after the call");
    CHECK(io.syslog_calls == 1 && !io.getenv_before_syslog,
          "kiv_log_syslog is not called exactly once before the environment is read");
    CHECK(io.write_calls <= 1, "the reply is written in more than one piece");
    CHECK(io.read_request_method, "REQUEST_METHOD is never read");
    CHECK(io.reads_after_eof == 0, "standard input is read again after its end");
    CHECK(io.consumed <= io.body_size, "more bytes consumed than given");
    if (io.write_calls == 0)
        CHECK(rc == 1, "nothing written but the result is 0");
    else
        CHECK(rc == (io.write_fails ? 1 : 0), "a reply was written but the result is wrong");
    const bool posted = in.request_method != nullptr && std::strcmp(in.request_method, "POST") == 0;
    if (!posted)
        CHECK(!io.read_content_length && io.consumed == 0 && io.zero_reads == 0,
              "CONTENT_LENGTH or standard input touched for a request that is no POST");

    const expectation model = expect(io, versions, methods, access_level);
    current_expectation = &model;
    if (io.write_calls == 1)
        check_reply(io.written, model, versions);

    if (alloc.injected() == 0) {
        // Nothing failed: the call must be exactly the model's.
        switch (model.kind) {
        case reply_kind::reply_200:
            CHECK(io.write_calls == 1 && io.written == ks::reply_200(model.json),
                  "the reply differs from the model's");
            break;
        case reply_kind::bare_500:
            CHECK(io.write_calls == 1 && io.written == bare_500,
                  "the model gives the bare 500 reply");
            break;
        case reply_kind::nothing:
            CHECK(io.write_calls == 0, "the model writes nothing");
            break;
        }
        CHECK(io.read_content_length == model.reads_content_length,
              "CONTENT_LENGTH read when it must not be, or not read");
        CHECK(events == model.events, "get_impl and handler calls differ from the model's");
        if (model.buffer_may_fail && io.zero_reads == 0) {
            CHECK(io.consumed == 0 && logs.empty(), "no buffer, but input read or logged");
        } else {
            CHECK(io.consumed == model.consumed, "body bytes consumed differ from the model's");
            CHECK(logs == model.logs, "log lines differ from the model's");
        }
    }
    CHECK(ks::jansson_live == 0, "the fuzz target's own checks leaked Jansson blocks");
    if (show)
        std::fprintf(stderr, "%s", describe_call().c_str());
    current = nullptr;
    current_expectation = nullptr;
    return 0;
}
