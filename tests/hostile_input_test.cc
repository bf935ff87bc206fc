// Hostile and extreme input: very large bodies, absurd lengths, bodies that end early or
// arrive a byte at a time, deep nesting, malformed strings, duplicate keys and huge batches.
// Every one is answered completely (or refused with the right error), without a crash and
// without a Jansson value left alive. Peak memory is measured and printed as a ratio to the
// body size; it is only checked against a generous sanity bound.
#include "expected.h"
#include "harness.h"
#include "service.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

const kivcgi_api_version v1_0{1, 0};
const kivcgi_api_version v2_1{2, 1};
// The list ends with a null pointer, and its contents shape the expected replies: a failure that
// belongs to no readable request is reported under the last entry, 2.1, and a request for 2.0 is
// answered as 2.1, the entry with the same major version.
const kivcgi_api_version *const versions[] = {&v1_0, &v2_1, nullptr};

// Returns the params it was handed; records the call when asked to (not for huge inputs).
constexpr char echo_name[] = "echo";
const kivcgi_method_impl echo_impl{KIVCGI_ACCESS_NONE, kt::echo};
// The lambda ignores the major version it is given, so each supported version gets the same
// implementation. Only an address is returned, so the implementation has to be a long-lived object
// such as this global.
const kivcgi_method echo{"echo", [](uint32_t) { return &echo_impl; }};
// The name goes in as a template argument, which a string literal cannot be, hence the named
// array. An answered request leaves two events, such as "get_impl echo 1" and "handler echo [7]",
// so an empty record proves that neither was called.
const kivcgi_method recording_echo{
    echo_name,
    kt::recording_get_impl<echo_name, KIVCGI_ACCESS_NONE, kt::recording_echo<echo_name>>};
const kivcgi_method *const methods[] = {&echo, nullptr};
const kivcgi_method *const recording_methods[] = {&recording_echo, nullptr};

// When the body as a whole fails there is no method or context to repeat, so the envelope says
// "unknown" and has no context. The HTTP status stays 200; the failure is told in the JSON alone.
const std::string top_level_8000 = kt::reply_200(
    R"({"apiVersion": "2.1", "method": "unknown", "error": )" + kt::error_object(8000) + R"(})");
const std::string top_level_4000 = kt::reply_200(
    R"({"apiVersion": "2.1", "method": "unknown", "error": )" + kt::error_object(4000) + R"(})");
// This is the first of the levels that GLib leaves to applications, so the expected line differs
// from a parse failure, which is logged as a warning, in its level as well as its text.
const kt::log_line read_failure{1u << G_LOG_LEVEL_USER_SHIFT,
                                "cgi_get_content: Failed to read message body"};
// The parser's own explanation follows this prefix, so the tests look for it with rfind(prefix,
// 0), which tries offset 0 only and does not search the rest of the message.
constexpr const char parse_failure_prefix[] = "Failed to parse json string: ";

constexpr size_t mib = size_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer pads allocations and holds freed blocks back for a while, so peak memory grows
// for reasons unrelated to the library; report_memory() quadruples its bound for that.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Compares replies too large to print: on a difference, names the lengths and the first
// differing offset with a little of both sides.
void expect_same_bytes(const std::string &out, const std::string &expected) {
    if (out == expected)
        return;
    size_t at = 0;
    // Stops at the first difference or at the end of the shorter text. For "abc" against "abcd"
    // the offset is 3, which is how a truncated reply shows up.
    while (at < out.size() && at < expected.size() && out[at] == expected[at])
        ++at;
    // The window starts up to 40 bytes before the difference and is 80 bytes long. Since from <=
    // at and at never passes either size, substr() cannot throw, even when one side is a prefix of
    // the other.
    const size_t from = at > 40 ? at - 40 : 0;
    ADD_FAILURE() << "reply of " << out.size() << " bytes, expected " << expected.size()
                  << "; first difference at offset " << at
                  << "\n  got:      " << kt::printable(out.substr(from, 80))
                  << "\n  expected: " << kt::printable(expected.substr(from, 80));
}

void expect_clean_exit(const kt::result &r) {
    // A failed ASSERT returns from this helper only; the calling test goes on with its own checks.
    ASSERT_TRUE(r.exited) << "status " << r.wait_status;
    // Comparing the whole vector asks for exactly one return code as well as for its value, 0.
    EXPECT_EQ(r.rc, std::vector<int>{0});
    EXPECT_EQ(r.live_json, 0);
}

// Peak memory that the call added, as a multiple of the body size; printed and recorded, and
// held only to a sanity bound.
void report_memory(const char *what, const kt::result &r, size_t body_size, double bound) {
    // The sizes are in KiB, hence the factor 1024. With a 64 MiB body, 262144 KiB added is
    // 268435456 bytes, a ratio of 4.
    const double added = static_cast<double>(r.rss_peak_kib - r.rss_start_kib) * 1024.0;
    const double ratio = added / static_cast<double>(body_size);
    std::cout << "[memory] " << what << ": body " << body_size << " bytes, peak resident set +"
              << (r.rss_peak_kib - r.rss_start_kib) / 1024 << " MiB (from "
              << r.rss_start_kib / 1024 << " to " << r.rss_peak_kib / 1024 << " MiB), ratio "
              << ratio << "\n";
    ::testing::Test::RecordProperty("peak_to_body_ratio", std::to_string(ratio));
    EXPECT_LT(ratio, sanitized ? 4 * bound : bound);
}

TEST(Hostile, SixtyFourMebibyteStringIsEchoedCompletely) {
    // The text needs no JSON escaping, so the same bytes can be pasted into both the request and
    // the expected reply.
    const std::string text(64 * mib, 's');
    const std::string body =
        R"({"method": "echo", "apiVersion": "1.0", "params": [")" + text + R"("]})";
    const kt::result r = kt::run(kt::post(body, versions, methods));
    expect_clean_exit(r);
    expect_same_bytes(r.out, kt::reply_200(R"({"apiVersion": "1.0", "method": "echo", "data": [")" +
                                           text + R"("]})"));
    // The body buffer, the parser's scratch text, the parsed string and the reply are each
    // about the size of the body.
    report_memory("64 MiB string echoed", r, body.size(), 12.0);
}

TEST(Hostile, SixtyFourMebibyteBatchIsAnsweredCompletely) {
    // 64 elements, each carrying a context of 1 MiB that its envelope echoes, and params
    // that the handler hands back.
    constexpr int count = 64;
    std::string body = "[";
    std::string reply = "[";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const std::string context =
            n + std::string(mib - n.size(), static_cast<char>('a' + i % 26));
        // The separator is appended on its own: `const char * + std::string &&` makes GCC 12
        // warn (-Wrestrict) about the copy it inlines in optimised builds.
        body += i > 0 ? ", " : "";
        body += std::string(R"({"method": "echo", "apiVersion": "1.0", "context": ")") + context +
                R"(", "params": [)" + n + "]}";
        reply += i > 0 ? ", " : "";
        reply += std::string(R"({"apiVersion": "1.0", "context": ")") + context +
                 R"(", "method": "echo", "data": [)" + n + "]}";
    }
    body += "]";
    reply += "]";
    const kt::result r = kt::run(kt::post(body, versions, methods));
    expect_clean_exit(r);
    expect_same_bytes(r.out, kt::reply_200(reply));
    report_memory("64 MiB batch of 64 envelopes", r, body.size(), 12.0);
}

TEST(Hostile, AbsurdContentLengthIsAnInternalError) {
    // The length converts to the largest signed 64-bit number (or the smallest, for the
    // last case); no buffer of that size can be had, so nothing is read and nothing logged.
    const char *const lengths[] = {
        "9223372036854775807",  "9223372036854775806",  "9223372036854775808",
        "18446744073709551615", "18446744073709551616", "99999999999999999999999999999999999999",
        "-9223372036854775809",
    };
    for (const char *length : lengths) {
        SCOPED_TRACE(std::string("CONTENT_LENGTH ") + length);
        kt::request req = kt::post(R"({"method": "echo", "apiVersion": "1.0"})", versions, methods);
        // Replaces the length while the body stays a valid request, so an error can only come from
        // the length. Values past 64 bits check that conversion saturates: 18446744073709551616
        // taken modulo 2^64 would be 0 and would look like an ordinary empty body.
        req.env["CONTENT_LENGTH"] = length;
        const kt::result r = kt::run(req);
        expect_clean_exit(r);
        EXPECT_EQ(r.out, top_level_8000) << kt::printable(r.out);
        EXPECT_TRUE(r.logs.empty()) << r.logs.size() << " log lines";
    }
}

TEST(Hostile, InputThatEndsEarlyIsLoggedAndAnInternalError) {
    struct early_case {
        const char *what;
        std::string body;
        // What CONTENT_LENGTH promises; it is larger than the body in each case, so the input ends
        // before the promise is kept.
        size_t length;
    };
    // In the one-byte-short case sizeof counts the literal's terminating NUL, giving 40 for a body
    // of 39 bytes. That body is complete, valid JSON, so the case also shows that a short body is
    // refused before it is parsed.
    const early_case cases[] = {
        {"nothing at all", "", 1},
        {"ten of a hundred bytes", R"({"method":)", 100},
        {"one byte short", R"({"method": "echo", "apiVersion": "1.0"})",
         sizeof R"({"method": "echo", "apiVersion": "1.0"})"},
        {"64 KiB of a MiB (many reads)", std::string(64 * 1024, ' '), mib},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kt::request req = kt::post(c.body, versions, methods);
        req.env["CONTENT_LENGTH"] = std::to_string(c.length);
        const kt::result r = kt::run(req);
        expect_clean_exit(r);
        EXPECT_EQ(r.out, top_level_8000) << kt::printable(r.out);
        // Exactly one line is expected, however many reads succeeded before the input ended.
        EXPECT_EQ(r.logs, std::vector<kt::log_line>{read_failure});
    }
}

TEST(Hostile, InputTrickledOneByteAtATimeIsAnsweredNormally) {
    struct trickle_case {
        const char *what;
        std::string body;
        std::string reply;
    };
    // The batch mixes a good request with the number 7, which is no request at all: it gets an
    // error envelope of its own, in its place, and the first element is answered as usual.
    const trickle_case cases[] = {
        {"a request",
         R"({"method": "echo", "apiVersion": "2.0", "context": "drip", "params": {"a": [1, 2]}})",
         R"({"apiVersion": "2.1", "context": "drip", "method": "echo", "data": {"a": [1, 2]}})"},
        {"a batch", R"([{"method": "echo", "apiVersion": "1.0", "params": [1]}, 7])",
         R"([{"apiVersion": "1.0", "method": "echo", "data": [1]}, {"apiVersion": "2.1", "method": "unknown", "error": )" +
             kt::error_object(4001) + R"(}])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kt::request req = kt::post(c.body, versions, methods);
        // A short read is not the end of input. The reader has to keep going until it has the
        // promised length, and the reply must not differ from that to a body delivered whole.
        req.trickle = 1;
        const kt::result r = kt::run(req);
        expect_clean_exit(r);
        EXPECT_EQ(r.out, kt::reply_200(c.reply)) << kt::printable(r.out);
        EXPECT_TRUE(r.logs.empty());
    }
}

// Repeats the opening text, adds the innermost value and closes again: nested(2, "[", "]", "1")
// gives "[[1]]". Both texts may hold several levels, so nested(500000, ...) with an array and an
// object in each is 1,000,000 levels deep.
std::string nested(size_t depth, const std::string &open, const std::string &close,
                   const std::string &inside = "") {
    std::string out;
    // The exact final size, so that building millions of bytes needs no regrowth.
    out.reserve(depth * (open.size() + close.size()) + inside.size());
    for (size_t i = 0; i < depth; ++i)
        out += open;
    out += inside;
    for (size_t i = 0; i < depth; ++i)
        out += close;
    return out;
}

TEST(Hostile, DeepNestingIsRefusedByTheParserWithoutStackOverflow) {
    struct deep_case {
        const char *what;
        std::string body;
    };
    // The last three cases show that position does not matter: depth inside params is refused like
    // depth at the top, a good first element does not save its batch, and brackets that never
    // close fail on depth before the parser reaches the missing end.
    const deep_case cases[] = {
        {"100,000 nested arrays", nested(100000, "[", "]")},
        {"1,000,000 nested arrays", nested(1000000, "[", "]")},
        {"100,000 nested objects", nested(100000, R"({"a": )", "}", "1")},
        {"1,000,000 nested objects", nested(1000000, R"({"a": )", "}", "1")},
        {"1,000,000 levels of arrays and objects", nested(500000, R"([{"a": )", "}]", "1")},
        {"deep params in a request",
         R"({"method": "echo", "apiVersion": "1.0", "params": )" + nested(100000, "[", "]") + "}"},
        {"a deep element in a batch",
         R"([{"method": "echo", "apiVersion": "1.0"}, )" + nested(1000000, "[", "]") + "]"},
        {"1,000,000 opening brackets that never close", std::string(1000000, '[')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const kt::result r = kt::run(kt::post(c.body, versions, recording_methods));
        expect_clean_exit(r);
        EXPECT_EQ(r.out, top_level_4000) << kt::printable(r.out.substr(0, 300));
        EXPECT_TRUE(r.events.empty()) << "no request of a body that does not parse is answered";
        // Has to be an ASSERT: the lines below index logs[0], which does not exist when nothing
        // was logged.
        ASSERT_EQ(r.logs.size(), 1u);
        EXPECT_EQ(r.logs[0].level, static_cast<unsigned>(G_LOG_LEVEL_WARNING));
        EXPECT_EQ(r.logs[0].message.rfind(parse_failure_prefix, 0), 0u) << r.logs[0].message;
        // Tells the depth limit apart from other syntax errors, which share the prefix and the
        // reply.
        EXPECT_NE(r.logs[0].message.find("depth"), std::string::npos) << r.logs[0].message;
    }
}

TEST(Hostile, NestingWithinTheParsersLimitIsEchoedCompletely) {
    // 2000 levels of params inside the envelope: parsed, handed to the handler, written
    // back and released without running out of stack.
    const std::string params = nested(1000, R"([{"a": )", "}]", "true");
    // 1000 pairs of array and object make 2000 levels and the envelope adds one, a little below
    // Jansson's default limit of 2048. Deeper params would turn this into the refusal that the
    // previous test expects.
    const kt::result r = kt::run(kt::post(
        R"({"method": "echo", "apiVersion": "1.0", "params": )" + params + "}", versions, methods));
    expect_clean_exit(r);
    expect_same_bytes(
        r.out, kt::reply_200(R"({"apiVersion": "1.0", "method": "echo", "data": )" + params + "}"));
}

TEST(Hostile, InvalidUtf8AndEscapedNulInAStringAreInvalidJson) {
    struct string_case {
        const char *what;
        std::string body;
    };
    // An unfinished object that ends in a comma; each case that uses it adds one member and the
    // closing brace.
    const std::string request = R"({"method": "echo", "apiVersion": "1.0", )";
    const string_case cases[] = {
        {"a byte 0xff in the method", R"({"method": "ec)"
                                      "\xff"
                                      R"(ho", "apiVersion": "1.0"})"},
        {"an overlong NUL in the context", request + R"("context": ")"
                                                     "\xc0\x80"
                                                     R"("})"},
        {"an encoded surrogate in params", request + R"("params": [")"
                                                     "\xed\xa0\x80"
                                                     R"("]})"},
        {"a truncated sequence in a key", request + R"("params": {")"
                                                    "\xe2\x82"
                                                    R"(": 1}})"},
        {"a continuation byte alone", request + R"("context": "a)"
                                                "\x80"
                                                R"(b"})"},
        {"a lone surrogate escape", request + R"("context": "\ud800"})"},
        {"an escaped NUL in the method", R"({"method": "echo\u0000", "apiVersion": "1.0"})"},
        {"an escaped NUL in the context", request + R"("context": "\u0000"})"},
        {"an escaped NUL in a key of params", request + R"("params": {"a\u0000b": 1}})"},
        {"an escaped NUL in a string of params", request + R"("params": ["x\u0000"]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const kt::result r = kt::run(kt::post(c.body, versions, recording_methods));
        expect_clean_exit(r);
        EXPECT_EQ(r.out, top_level_4000) << kt::printable(r.out);
        EXPECT_TRUE(r.events.empty());
        ASSERT_EQ(r.logs.size(), 1u);
        EXPECT_EQ(r.logs[0].level, static_cast<unsigned>(G_LOG_LEVEL_WARNING));
        EXPECT_EQ(r.logs[0].message.rfind(parse_failure_prefix, 0), 0u) << r.logs[0].message;
    }
}

TEST(Hostile, OfDuplicateKeysTheLastOneCounts) {
    struct duplicate_case {
        const char *what;
        std::string body;
        std::string reply;
        std::vector<std::string> events;
    };
    // The last value wins even when it is the worse one: with "echo" and then 5 the method has the
    // wrong type, and neither get_impl nor the handler is called. The rule also holds inside
    // params, where {"k": 1, "k": 3} reaches the handler as {"k": 3}.
    const duplicate_case cases[] = {
        {"every member twice",
         R"({"method": "nope", "apiVersion": "9.0", "context": "a", "params": [1], )"
         R"("method": "echo", "apiVersion": "1.0", "context": "b", "params": {"k": 2}})",
         R"({"apiVersion": "1.0", "context": "b", "method": "echo", "data": {"k": 2}})",
         {"get_impl echo 1", R"(handler echo {"k": 2})"}},
        {"a good method replaced by one of the wrong type",
         R"({"method": "echo", "apiVersion": "1.0", "method": 5})",
         R"({"apiVersion": "1.0", "method": "unknown", "error": )" + kt::error_object(4002) +
             R"(})",
         {}},
        {"a bad version replaced by a good one",
         R"({"method": "echo", "apiVersion": "x", "apiVersion": "2.0", "params": {"k": 1, "k": 3}})",
         R"({"apiVersion": "2.1", "method": "echo", "data": {"k": 3}})",
         {"get_impl echo 2", R"(handler echo {"k": 3})"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const kt::result r = kt::run(kt::post(c.body, versions, recording_methods));
        expect_clean_exit(r);
        EXPECT_EQ(r.out, kt::reply_200(c.reply)) << kt::printable(r.out);
        EXPECT_EQ(r.events, c.events);
    }
}

TEST(Hostile, BatchOfOneHundredThousandElementsIsAnsweredInOrder) {
    constexpr int count = 100000;
    std::string body = "[";
    std::string reply = "[";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const char *sep = i > 0 ? ", " : "";
        body += sep;
        body += std::string(R"({"method": "echo", "apiVersion": "1.0", "context": "c)") + n +
                R"(", "params": [)" + n + "]}";
        reply += sep;
        reply += std::string(R"({"apiVersion": "1.0", "context": "c)") + n +
                 R"(", "method": "echo", "data": [)" + n + "]}";
    }
    body += "]";
    reply += "]";
    const kt::result r = kt::run(kt::post(body, versions, recording_methods));
    expect_clean_exit(r);
    expect_same_bytes(r.out, kt::reply_200(reply));

    // The same, element by element: the count and a few envelopes, and the calls in order.
    json_t *answers = json_loads(kt::body_of(r.out).c_str(), 0, nullptr);
    ASSERT_NE(answers, nullptr);
    EXPECT_EQ(json_array_size(answers), static_cast<size_t>(count));
    for (int i : {0, 1, 4242, 65535, count - 1})
        EXPECT_EQ(kt::dump(json_array_get(answers, static_cast<size_t>(i))),
                  R"({"apiVersion": "1.0", "context": "c)" + std::to_string(i) +
                      R"(", "method": "echo", "data": [)" + std::to_string(i) + "]}");
    json_decref(answers);
    ASSERT_EQ(r.events.size(), 2u * count);
    for (int i : {0, 77777, count - 1}) {
        EXPECT_EQ(r.events[2 * i], "get_impl echo 1");
        EXPECT_EQ(r.events[2 * i + 1], "handler echo [" + std::to_string(i) + "]");
    }
    // Small elements: every one becomes a request object and a response envelope of several
    // Jansson values each, and the bench keeps two recorded calls per element.
    report_memory("batch of 100,000 envelopes", r, body.size(), 100.0);
}

} // namespace
