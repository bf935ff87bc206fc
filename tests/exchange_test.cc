// The exchange of one call with the web server, seen from outside: the request method gate,
// CONTENT_LENGTH and reading the body, parsing, the top-level errors, serialising and
// writing the reply, and what happens when memory runs out on any of those paths. Each case
// checks the exact bytes on standard output, the return value, the log lines, what was left
// unread on standard input and that no Jansson value is left alive.
#include "expected.h"
#include "harness.h"
#include "service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- The service ----

const kivcgi_api_version v1_0{1, 0};
const kivcgi_api_version v2_1{2, 1};
const kivcgi_api_version *const versions[] = {&v1_0, &v2_1, nullptr}; // latest 2.1

// "echo" hands its params back as "data" (nothing when it has none, so "data": {}).
constexpr char echo_name[] = "echo";
constexpr auto echo_get_impl =
    kt::recording_get_impl<echo_name, KIVCGI_ACCESS_NONE, kt::recording_echo<echo_name>>;

// "big" answers an object of {"keys": N} members "key0000": "value 0000 ...", large enough
// that the reply buffer has to grow several times. Any Jansson failure fails the handler
// without a result (the bare 500 reply), so a partial object can never be answered.
std::string big_value(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "value %04d of a reply that has to grow", i);
    return text;
}
std::string big_key(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "key%04d", i);
    return text;
}
int big_handler(json_t *params, json_t **result) {
    kt::record("handler big");
    const json_int_t keys = json_integer_value(json_object_get(params, "keys"));
    json_t *object = json_object();
    if (object == nullptr)
        return 0;
    for (int i = 0; i < keys; ++i) {
        if (json_object_set_new(object, big_key(i).c_str(), json_string(big_value(i).c_str())) !=
            0) {
            json_decref(object);
            return 0;
        }
    }
    *result = object;
    return 1;
}
const kivcgi_method_impl big_impl{KIVCGI_ACCESS_NONE, big_handler};
const kivcgi_method_impl *big_get_impl(uint32_t) {
    return &big_impl;
}

const kivcgi_method_impl listing_impl{KIVCGI_ACCESS_NONE, nullptr}; // the built-in listing
const kivcgi_method_impl *listing_get_impl(uint32_t) {
    return &listing_impl;
}

const kivcgi_method echo{"echo", echo_get_impl};
const kivcgi_method big{"big", big_get_impl};
const kivcgi_method listing{"getSupportedVersions", listing_get_impl};
const kivcgi_method *const methods[] = {&echo, &big, &listing, nullptr};

// ---- Expected replies ----

// A top-level error's reply around an error object (whole or partial).
std::string top_level(const std::string &error, const std::string &version = "2.1") {
    return kt::reply_200(kt::envelope({.version = version, .error = error}));
}
const std::string reply_2002 = kt::reply_200(kt::top_level_error("2.1", 2002));
const std::string reply_4000 = kt::reply_200(kt::top_level_error("2.1", 4000));
const std::string reply_8000 = kt::reply_200(kt::top_level_error("2.1", 8000));

// A request of exactly 42 bytes that "echo" answers; one byte less or more does not parse
// when it is followed by `tail`.
const std::string request_42 = R"({"method":"echo","apiVersion":"1.0","x":1})";
const std::string tail = "xyz";
const std::string echo_reply =
    kt::reply_200(R"({"apiVersion": "1.0", "method": "echo", "data": {}})");

constexpr unsigned warning = G_LOG_LEVEL_WARNING;
constexpr unsigned read_failure = 1u << G_LOG_LEVEL_USER_SHIFT; // 0x100
const kt::log_line read_failure_line{read_failure, "cgi_get_content: Failed to read message body"};

// The warning for a body that does not parse: the parser's own message for the text that
// was read (up to its first NUL byte), as Jansson gives it here.
kt::log_line parse_warning(const std::string &text) {
    json_error_t error;
    json_t *parsed = json_loads(text.c_str(), 0, &error);
    EXPECT_EQ(parsed, nullptr) << "the text parses: " << text;
    json_decref(parsed);
    return {warning, std::string("Failed to parse json string: ") + error.text};
}

kt::request with_env(std::map<std::string, std::string> env, std::string body) {
    kt::request req;
    req.env = std::move(env);
    req.body = std::move(body);
    req.versions = versions;
    req.methods = methods;
    req.read_stdin_rest = true;
    return req;
}

// What every case checks: a call that ran to its end, returned 0 and left nothing alive.
void expect_answered(const kt::result &r, const std::string &out) {
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.out, out) << kt::printable(r.out);
    EXPECT_EQ(r.rc, std::vector<int>{0});
    EXPECT_EQ(r.live_json, 0);
}

// ---- The example exchange ----

TEST(Exchange, ExampleExchange) {
    const std::string body =
        R"({"apiVersion": "2.1", "context": "abc", "method": "getSupportedVersions"})";
    ASSERT_EQ(body.size(), 73u);
    kt::request req = with_env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "73"}}, body);
    const kt::result r = kt::run(req);
    expect_answered(r,
                    "Status: 200 OK\r\n"
                    "Content-Type: application/json\r\n"
                    "\r\n"
                    R"({"apiVersion": "2.1", "context": "abc", "method": "getSupportedVersions", )"
                    R"("data": {"apiVersions": ["1.0", "2.1"]}})"
                    "\r\n");
    EXPECT_TRUE(r.logs.empty());
    EXPECT_EQ(r.stdin_rest, "");

    req.env["REQUEST_METHOD"] = "GET";
    const kt::result get = kt::run(req);
    expect_answered(get, "Status: 200 OK\r\n"
                         "Content-Type: application/json\r\n"
                         "\r\n"
                         R"({"apiVersion": "2.1", "method": "unknown", "error": {"code": 2002, )"
                         R"("message": "HTTP request type not supported. Only POST supported."}})"
                         "\r\n");
    EXPECT_TRUE(get.logs.empty());
    EXPECT_EQ(get.stdin_rest, body);
}

// ---- The request method gate ----

TEST(Exchange, OnlyPostIsServedAndOtherwiseTheBodyIsNotRead) {
    const std::string body = R"({"method": "echo", "apiVersion": "1.0", "params": [1]})";
    const std::string length = std::to_string(body.size());
    // The same body under POST is answered and consumed: so a 2002 below is the gate's doing.
    const kt::result post =
        kt::run(with_env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", length}}, body));
    expect_answered(post, kt::reply_200(R"({"apiVersion": "1.0", "method": "echo", "data": [1]})"));
    EXPECT_EQ(post.events, (std::vector<std::string>{"get_impl echo 1", "handler echo [1]"}));
    EXPECT_EQ(post.stdin_rest, "");

    struct gate_case {
        const char *what;
        std::optional<std::string> method;
    };
    const gate_case cases[] = {
        {"GET", "GET"}, {"POST in lower case", "post"},          {"unset", std::nullopt},
        {"empty", ""},  {"POST with a trailing blank", "POST "}, {"PUT", "PUT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> env{{"CONTENT_LENGTH", length}};
        if (c.method)
            env["REQUEST_METHOD"] = *c.method;
        const kt::result r = kt::run(with_env(env, body));
        expect_answered(r, reply_2002);
        EXPECT_TRUE(r.logs.empty());
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(r.stdin_rest, body);
    }
}

// ---- CONTENT_LENGTH and reading the body ----

TEST(Exchange, ContentLength) {
    struct length_case {
        const char *what;
        std::optional<std::string> length;
        std::string body;
        std::string out;
        std::vector<kt::log_line> logs;
        std::string rest; // what is left unread on standard input
        long glib_fail_at = 0;
    };
    const std::string nul_body = request_42 + std::string("\0garbage}", 9);
    const length_case cases[] = {
        {"unset", std::nullopt, request_42, reply_8000, {}, request_42},
        {"-1", "-1", request_42, reply_8000, {}, request_42},
        {"far below the 64-bit range",
         "-99999999999999999999999999",
         request_42,
         reply_8000,
         {},
         request_42},
        {"0: an empty text", "0", request_42, reply_4000, {parse_warning("")}, request_42},
        {"letters only mean 0", "abc", request_42, reply_4000, {parse_warning("")}, request_42},
        {"hexadecimal is not read: 0x2A means 0",
         "0x2A",
         request_42,
         reply_4000,
         {parse_warning("")},
         request_42},
        {"42", "42", request_42 + tail, echo_reply, {}, tail},
        {"+42 after blanks", " \t+42", request_42 + tail, echo_reply, {}, tail},
        {"42 followed by letters", "42abc", request_42 + tail, echo_reply, {}, tail},
        {"42 with leading zeros", "00042", request_42 + tail, echo_reply, {}, tail},
        {"one byte short of the request: only that many bytes are parsed",
         "41",
         request_42 + tail,
         reply_4000,
         {parse_warning(request_42.substr(0, 41))},
         "}" + tail},
        {"one byte beyond the request",
         "43",
         request_42 + tail,
         reply_4000,
         {parse_warning(request_42 + "x")},
         "yz"},
        {"larger than the input", "43", request_42, reply_8000, {read_failure_line}, ""},
        {"far larger than the input", "100000", request_42, reply_8000, {read_failure_line}, ""},
        {"a length with no input at all", "1", "", reply_8000, {read_failure_line}, ""},
        {"a NUL byte inside the length ends the text there",
         std::to_string(nul_body.size()),
         nul_body + tail,
         echo_reply,
         {},
         tail},
        {"a NUL byte first: an empty text",
         "5",
         std::string("\0{}{}", 5),
         reply_4000,
         {parse_warning("")},
         ""},
        {"the largest 64-bit number: no such buffer",
         "9223372036854775807",
         request_42,
         reply_8000,
         {},
         request_42},
        {"far beyond the 64-bit range: no such buffer",
         "99999999999999999999999999",
         request_42,
         reply_8000,
         {},
         request_42},
        {"the body buffer cannot be allocated", "42", request_42, reply_8000, {}, request_42, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": CONTENT_LENGTH " + c.length.value_or("unset"));
        std::map<std::string, std::string> env{{"REQUEST_METHOD", "POST"}};
        if (c.length)
            env["CONTENT_LENGTH"] = *c.length;
        kt::request req = with_env(env, c.body);
        req.glib_fail_at = c.glib_fail_at;
        const kt::result r = kt::run(req);
        expect_answered(r, c.out);
        EXPECT_EQ(r.logs, c.logs);
        EXPECT_EQ(r.stdin_rest, c.rest);
    }
}

TEST(Exchange, InputArrivingInSmallPiecesIsReadWhole) {
    const std::string body =
        R"({"method": "echo", "apiVersion": "1.0", "context": "slow", "params": )"
        R"({"text": "a body that the web server hands over a few bytes at a time", "n": [1, 2, 3]}})";
    for (size_t piece : {1u, 3u, 64u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        kt::request req = kt::post(body + tail, versions, methods);
        req.env["CONTENT_LENGTH"] = std::to_string(body.size());
        req.trickle = piece;
        req.read_stdin_rest = true;
        const kt::result r = kt::run(req);
        expect_answered(
            r,
            kt::reply_200(
                R"({"apiVersion": "1.0", "context": "slow", "method": "echo", "data": )"
                R"({"text": "a body that the web server hands over a few bytes at a time", "n": [1, 2, 3]}})"));
        EXPECT_TRUE(r.logs.empty());
        EXPECT_EQ(r.stdin_rest, tail);
    }
}

// ---- Parsing ----

TEST(Exchange, OnlyAnObjectOrAnArrayParses) {
    const char *const bodies[] = {
        R"("a string")",
        "42",
        "-1.5",
        "null",
        "true",
        R"({"method": "echo", "apiVersion": "1.0"} x)",
        R"({"method": "echo", "apiVersion": "1.0"}{})",
        "[] []",
        "{",
        "",
        "   ",
        R"({"method": "echo", "apiVersion": "1.0", "context": "a\u0000b"})",
    };
    for (const char *body : bodies) {
        SCOPED_TRACE(body);
        kt::request req = kt::post(body, versions, methods);
        req.read_stdin_rest = true;
        const kt::result r = kt::run(req);
        expect_answered(r, reply_4000);
        EXPECT_EQ(r.logs, std::vector<kt::log_line>{parse_warning(body)});
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(r.stdin_rest, "");
    }
}

// ---- The latest version ----

TEST(Exchange, TopLevelErrorsCarryTheFirstVersionWithTheGreatestMajor) {
    const kivcgi_api_version v1_9{1, 9}, v3_1{3, 1}, v3_5{3, 5}, v2_0{2, 0};
    const kivcgi_api_version *const list[] = {&v1_9, &v3_1, &v3_5, &v2_0, nullptr};
    struct latest_case {
        const char *what;
        std::map<std::string, std::string> env;
        std::string body;
        std::string error;
    };
    const latest_case cases[] = {
        {"2002", {{"REQUEST_METHOD", "GET"}}, "", kt::error_object(2002)},
        {"8000, CONTENT_LENGTH unset", {{"REQUEST_METHOD", "POST"}}, "", kt::error_object(8000)},
        {"8000, the input ends early",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "9"}},
         "{}",
         kt::error_object(8000)},
        {"4000",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "1"}},
         "[",
         kt::error_object(4000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kt::request req = with_env(c.env, c.body);
        req.versions = list;
        expect_answered(kt::run(req), top_level(c.error, "3.1"));
    }
}

// ---- Memory running out on the top-level paths ----

// Every Jansson allocation of a top-level error is failed in turn, alone and with all later
// ones (the harness's sweep), and every step of the reply is seen to fail. Allowed: the
// reply itself; the error object without a member it could not make; for 2002 and 4000 the
// 8000 error in place of one that could not be made; the bare 500 reply; nothing with 1.
TEST(Exchange, TopLevelErrorsWhenJanssonAllocationsFail) {
    struct path {
        const char *what;
        kt::request req;
        std::string code; // the error's code and message as they appear in the reply
        std::string message;
        bool replaced_by_8000; // a second attempt with 8000 when the error object fails
        bool parses;           // the body goes through the parser first
        std::vector<kt::log_line> logs;
    };
    // A message as a JSON string.
    auto message = [](int code) { return '"' + std::string(ks::catalogue_message(code)) + '"'; };
    const std::string m2002 = message(2002);
    const std::string m4000 = message(4000);
    const std::string m8000 = message(8000);
    const path paths[] = {
        {"2002", with_env({{"REQUEST_METHOD", "GET"}}, ""), "2002", m2002, true, false, {}},
        {"4000",
         with_env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "2"}}, "{]"),
         "4000",
         m4000,
         true,
         true,
         {}},
        {"8000, CONTENT_LENGTH unset",
         with_env({{"REQUEST_METHOD", "POST"}}, ""),
         "8000",
         m8000,
         false,
         false,
         {}},
        {"8000, CONTENT_LENGTH -1",
         with_env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "-1"}}, ""),
         "8000",
         m8000,
         false,
         false,
         {}},
        {"8000, the input ends early",
         with_env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}}, "{}"),
         "8000",
         m8000,
         false,
         false,
         {read_failure_line}},
    };
    auto error_reply = [](const std::string &members) { return top_level("{" + members + "}"); };

    for (const auto &p : paths) {
        SCOPED_TRACE(p.what);
        const std::string full =
            error_reply(R"("code": )" + p.code + R"(, "message": )" + p.message);
        const std::string code_only = error_reply(R"("code": )" + p.code);
        const std::string message_only = error_reply(R"("message": )" + p.message);
        std::set<std::string> allowed = {full, code_only, message_only, kt::bare_500, ""};
        if (p.replaced_by_8000)
            allowed.insert(reply_8000);
        std::map<std::string, long> seen; // outcome -> runs, both modes
        kt::sweep(
            p.req, kt::allocator::jansson, full,
            [&](const kt::sweep_step &, const kt::result &r) {
                EXPECT_TRUE(allowed.count(r.out)) << kt::printable(r.out);
                if (p.parses) {
                    ASSERT_EQ(r.logs.size(), 1u);
                    EXPECT_EQ(r.logs[0].level, warning);
                    EXPECT_EQ(r.logs[0].message.rfind("Failed to parse json string: ", 0), 0u)
                        << r.logs[0].message;
                } else {
                    EXPECT_EQ(r.logs, p.logs);
                }
                ++seen[r.out];
            },
            1000);
        // Every step of a top-level error fails somewhere: building the envelope or attaching
        // the error (the bare 500 reply), a member of the error object (that member is left
        // out), serialising (nothing written); for a client's error (2002, 4000) the error
        // object itself, which 8000 then replaces.
        EXPECT_GT(seen[kt::bare_500], 0) << "neither the envelope nor attaching ever failed";
        EXPECT_GT(seen[code_only] + seen[message_only], 0)
            << "no member of the error object ever failed";
        EXPECT_GT(seen[""], 0) << "serialising never failed";
        if (p.replaced_by_8000) {
            EXPECT_GT(seen[reply_8000], 0) << "the error object was never replaced by 8000";
        }
    }
}

// ---- Serialising the reply ----

std::string big_request(int keys) {
    return R"({"method": "big", "apiVersion": "2.1", "params": {"keys": )" + std::to_string(keys) +
           "}}";
}
std::string big_reply(int keys) {
    std::string data = "{";
    for (int i = 0; i < keys; ++i)
        data += (i > 0 ? ", \"" : "\"") + big_key(i) + "\": \"" + big_value(i) + "\"";
    data += "}";
    return kt::reply_200(R"({"apiVersion": "2.1", "method": "big", "data": )" + data + "}");
}

// The reply is formed in one buffer that grows while the JSON text is appended. Failing any
// of its GLib try-allocations, once or for good, must leave nothing written with 1, never
// part of a reply; only the body buffer (before the handler runs) is answered with 8000.
TEST(Exchange, ReplyBufferGrowthFailuresWriteNothing) {
    constexpr int keys = 600;
    const std::string full = big_reply(keys);
    ASSERT_GT(full.size(), 16u * 1024u);
    const kt::result clean = kt::run(kt::post(big_request(keys), versions, methods));
    expect_answered(clean, full);
    ASSERT_GE(clean.glib_allocs, 6) << "the buffer should have grown several times";

    long nothing_written[2] = {0, 0};
    const kt::sweep_counts counts =
        kt::sweep(kt::post(big_request(keys), versions, methods), kt::allocator::glib, full,
                  [&](const kt::sweep_step &step, const kt::result &r) {
                      EXPECT_TRUE(r.logs.empty());
                      if (r.events.empty()) {
                          // The body buffer: the 8000 error, or nothing when its reply fails too.
                          EXPECT_EQ(step.at, 1);
                          const std::string expected =
                              step.mode == kt::fail_mode::transient ? reply_8000 : "";
                          EXPECT_EQ(r.out, expected) << kt::printable(r.out);
                      } else {
                          EXPECT_EQ(r.out, "") << kt::printable(r.out.substr(0, 200));
                          ++nothing_written[step.mode == kt::fail_mode::transient ? 0 : 1];
                      }
                  });
    for (long written : nothing_written)
        EXPECT_EQ(written, clean.glib_allocs - 1);
    EXPECT_EQ(counts.transient, clean.glib_allocs);
    EXPECT_EQ(counts.persistent, clean.glib_allocs);
}

// Every Jansson allocation of a call with a large reply is failed in turn, alone and with all
// later ones: the outcome is the complete reply, a top-level error (the parser ran out), the
// bare 500 reply, or nothing with 1.
TEST(Exchange, LargeReplyWhenJanssonAllocationsFail) {
    constexpr int keys = 100;
    const std::string full = big_reply(keys);
    ASSERT_GT(full.size(), 4u * 1024u);
    kt::sweep(
        kt::post(big_request(keys), versions, methods), kt::allocator::jansson, full,
        [&](const kt::sweep_step &, const kt::result &r) {
            std::string why;
            ASSERT_TRUE(kt::acceptable_outcome(r, &why)) << why;
            if (r.out.empty() || r.out == kt::bare_500 || r.out == full)
                return;
            // Any other 200 reply is a top-level error: the parser could not build the tree.
            const ks::json_ptr body(json_loads(kt::body_of(r.out).c_str(), 0, nullptr));
            ASSERT_NE(body, nullptr);
            EXPECT_STREQ(json_string_value(json_object_get(body.get(), "method")), "unknown")
                << kt::printable(r.out);
            EXPECT_NE(json_object_get(body.get(), "error"), nullptr) << kt::printable(r.out);
            EXPECT_TRUE(r.events.empty());
        },
        10000);
}

// ---- Writing ----

TEST(Exchange, AFailedWriteReturnsOne) {
    struct write_case {
        const char *what;
        kt::request req;
    };
    const kivcgi_api_version *const empty_versions[] = {nullptr};
    write_case cases[] = {
        {"a 200 reply", kt::post(request_42, versions, methods)},
        {"a top-level error", with_env({{"REQUEST_METHOD", "GET"}}, "")},
        {"the bare 500 reply", kt::post(request_42, empty_versions, methods)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const kt::result written = kt::run(c.req);
        ASSERT_TRUE(written.exited);
        EXPECT_EQ(written.rc, std::vector<int>{0});
        EXPECT_FALSE(written.out.empty());
        c.req.stdout_full = true;
        const kt::result full = kt::run(c.req);
        ASSERT_TRUE(full.exited);
        EXPECT_EQ(full.rc, std::vector<int>{1});
        EXPECT_EQ(full.live_json, 0);
        EXPECT_TRUE(full.logs.empty());
    }
}

// ---- Broken preconditions ----

TEST(Exchange, BrokenPreconditionsGiveTheBare500Reply) {
    const kivcgi_api_version *const empty_versions[] = {nullptr};
    struct precondition_case {
        const char *what;
        const kivcgi_api_version *const *versions;
        const kivcgi_method *const *methods;
    };
    const precondition_case cases[] = {
        {"NULL version list", nullptr, methods},
        {"empty version list", empty_versions, methods},
        {"NULL method table", versions, nullptr},
        {"both NULL", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kt::request req = kt::post(request_42, c.versions, c.methods);
        req.read_stdin_rest = true;
        const kt::result r = kt::run(req);
        expect_answered(r, kt::bare_500);
        EXPECT_TRUE(r.logs.empty());
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(r.stdin_rest, request_42);
    }
}

// ---- Several calls in one process ----

TEST(Exchange, SeveralCallsInOneProcess) {
    // Each call reads CONTENT_LENGTH bytes of the same input, so the bodies are padded with
    // blanks to one length.
    std::vector<std::string> bodies = {
        R"({"method": "echo", "apiVersion": "1.0", "context": "first", "params": {"a": 1}})",
        R"({"method": "echo", "apiVersion": "1.0", "context": "second")",
        R"({"method": "getSupportedVersions", "context": "third"})",
        R"([{"method": "echo", "apiVersion": "3.0"}, 7])",
    };
    size_t length = 0;
    for (const auto &b : bodies)
        length = std::max(length, b.size());
    std::string input;
    for (auto &b : bodies)
        input += b + std::string(length - b.size(), ' ');
    kt::request req = kt::post(input + tail, versions, methods);
    req.env["CONTENT_LENGTH"] = std::to_string(length);
    req.calls = 4;
    req.read_stdin_rest = true;
    const kt::result r = kt::run(req);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(
        r.out,
        kt::reply_200(
            R"({"apiVersion": "1.0", "context": "first", "method": "echo", "data": {"a": 1}})") +
            reply_4000 +
            kt::reply_200(
                R"({"apiVersion": "2.1", "context": "third", "method": "getSupportedVersions", "data": {"apiVersions": ["1.0", "2.1"]}})") +
            kt::reply_200(R"([{"apiVersion": "2.1", "method": "echo", "error": )" +
                          kt::error_object(2003) +
                          R"(}, )"
                          R"({"apiVersion": "2.1", "method": "unknown", "error": )" +
                          kt::error_object(4001) + R"(}])"))
        << kt::printable(r.out);
    EXPECT_EQ(r.rc, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(r.logs, std::vector<kt::log_line>{
                          parse_warning(bodies[1] + std::string(length - bodies[1].size(), ' '))});
    EXPECT_EQ(r.events, (std::vector<std::string>{"get_impl echo 1", R"(handler echo {"a": 1})"}));
    EXPECT_EQ(r.live_json, 0);
    EXPECT_EQ(r.stdin_rest, tail);

    // Nothing carries over: three equal calls cost three times what one costs.
    kt::request one = kt::post(bodies[0], versions, methods);
    const kt::result single = kt::run(one);
    one.body = bodies[0] + bodies[0] + bodies[0];
    one.calls = 3;
    const kt::result three = kt::run(one);
    ASSERT_TRUE(single.exited);
    ASSERT_TRUE(three.exited);
    EXPECT_EQ(three.out, single.out + single.out + single.out) << kt::printable(three.out);
    EXPECT_EQ(three.rc, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(three.live_json, 0);
    EXPECT_EQ(three.json_allocs, 3 * single.json_allocs);
    EXPECT_EQ(three.glib_allocs, 3 * single.glib_allocs);
}

} // namespace
