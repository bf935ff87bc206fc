// Batch requests, seen from outside: a JSON array of request envelopes is answered by an
// array of response envelopes in element order, each element exactly as if it had been sent
// alone, and an internal failure in any element turns the whole reply into the bare 500
// reply. Every test compares the whole reply, the get_impl and handler calls in order, the
// log lines, and that no Jansson value is left alive.
#include "expected.h"
#include "harness.h"
#include "service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const kivcgi_api_version v1_0{1, 0};
const kivcgi_api_version v2_1{2, 1};
const kivcgi_api_version *const versions_10[] = {&v1_0, nullptr};
const kivcgi_api_version *const versions_10_21[] = {&v1_0, &v2_1, nullptr};

constexpr char supported_name[] = "getSupportedVersions";
constexpr char echo_name[] = "echo";
constexpr char refuse_name[] = "refuse";
constexpr char fail_empty_name[] = "fail_empty";
constexpr char no_handler_name[] = "no_handler";
constexpr char admin_name[] = "admin";

// Every handler and get_impl records its call (tests/harness/service.h).
using kt::recording_get_impl;
const kivcgi_method supported{supported_name,
                              recording_get_impl<supported_name, KIVCGI_ACCESS_NONE, nullptr>};
const kivcgi_method echo{
    echo_name, recording_get_impl<echo_name, KIVCGI_ACCESS_NONE, kt::recording_echo<echo_name>>};
const kivcgi_method refuse{
    refuse_name,
    recording_get_impl<refuse_name, KIVCGI_ACCESS_NONE, kt::recording_refusal<refuse_name>>};
const kivcgi_method fail_empty{fail_empty_name,
                               recording_get_impl<fail_empty_name, KIVCGI_ACCESS_NONE,
                                                  kt::recording_failure<fail_empty_name>>};
const kivcgi_method no_handler{no_handler_name,
                               recording_get_impl<no_handler_name, KIVCGI_ACCESS_NONE, nullptr>};
const kivcgi_method admin{
    admin_name, recording_get_impl<admin_name, KIVCGI_ACCESS_ADMIN, kt::recording_echo<echo_name>>};
const kivcgi_method *const methods[] = {&supported,  &echo,  &refuse, &fail_empty,
                                        &no_handler, &admin, nullptr};

// Fixture user oscar: listed in "operator" only, so level 3.
constexpr uid_t operator_uid = 1003;

std::vector<std::string> called(const std::string &name, uint32_t major,
                                const std::string &params) {
    return {"get_impl " + name + " " + std::to_string(major), "handler " + name + " " + params};
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void expect_reply(const kt::result &r, const std::string &expected_out,
                  const std::vector<std::string> &events,
                  const std::vector<kt::log_line> &logs = {}) {
    ASSERT_TRUE(r.exited) << "status " << r.wait_status;
    EXPECT_EQ(r.out, expected_out) << kt::printable(r.out);
    EXPECT_EQ(r.rc, std::vector<int>{0});
    EXPECT_EQ(r.events, events);
    EXPECT_EQ(r.logs, logs);
    EXPECT_EQ(r.live_json, 0);
}

// The Jansson allocations that json_loads makes for `text`, counted in this process: the
// library parses the body first thing, so its next allocation is the first after these.
long counted;
void *counting_malloc(size_t size) {
    ++counted;
    return std::malloc(size);
}
long parse_allocations(const std::string &text) {
    json_malloc_t old_malloc = nullptr;
    json_free_t old_free = nullptr;
    json_get_alloc_funcs(&old_malloc, &old_free);
    json_set_alloc_funcs(counting_malloc, std::free);
    counted = 0;
    json_t *tree = json_loads(text.c_str(), 0, nullptr);
    const long parse = counted;
    json_decref(tree);
    json_set_alloc_funcs(old_malloc, old_free);
    EXPECT_NE(tree, nullptr) << text;
    return parse;
}

TEST(Batch, EmptyBatchIsAnEmptyArrayWithoutCalls) {
    expect_reply(kt::run(kt::post("[]", versions_10_21, methods)), kt::reply_200("[]"), {});
}

// The worked example: one version, a getSupportedVersions without a handler, and a number.
TEST(Batch, WorkedExampleListingAndANumber) {
    const kivcgi_method *const only_listing[] = {&supported, nullptr};
    expect_reply(
        kt::run(kt::post(R"([{"method": "getSupportedVersions"}, 42])", versions_10, only_listing)),
        kt::reply_200(
            R"([{"apiVersion": "1.0", "method": "getSupportedVersions", "data": {"apiVersions": ["1.0"]}}, )"
            R"({"apiVersion": "1.0", "method": "unknown", "error": )" +
            kt::error_object(4001) + R"(}])"),
        {"get_impl getSupportedVersions 1"});
}

TEST(Batch, ExampleWithTwoVersionsListingAndAMethodThatIsNotAString) {
    expect_reply(
        kt::run(kt::post(R"([{"method": "getSupportedVersions"}, {"method": 5}])", versions_10_21,
                         methods)),
        kt::reply_200(
            R"([{"apiVersion": "2.1", "method": "getSupportedVersions", "data": {"apiVersions": ["1.0", "2.1"]}}, )"
            R"({"apiVersion": "2.1", "method": "unknown", "error": )" +
            kt::error_object(4002) + R"(}])"),
        {"get_impl getSupportedVersions 2"});
}

TEST(Batch, OneElementIsAnArrayOfOneTheBareObjectIsNotWrapped) {
    const std::string request =
        R"({"params": {"k": [1, "two"]}, "context": "c1", "apiVersion": "1.3", "method": "echo"})";
    const std::string answer = kt::envelope(
        {.version = "1.0", .context = "c1", .method = "echo", .data = R"({"k": [1, "two"]})"});
    const auto events = called("echo", 1, R"({"k": [1, "two"]})");
    {
        SCOPED_TRACE("as a batch of one");
        expect_reply(kt::run(kt::post("[" + request + "]", versions_10_21, methods)),
                     kt::reply_200("[" + answer + "]"), events);
    }
    {
        SCOPED_TRACE("as a bare object");
        expect_reply(kt::run(kt::post(request, versions_10_21, methods)), kt::reply_200(answer),
                     events);
    }
}

TEST(Batch, ElementsThatAreNotObjectsGet4001UnderTheLatestVersion) {
    const std::string not_found =
        kt::envelope({.version = "2.1", .method = "unknown", .error = kt::error_object(4001)});
    struct element_case {
        const char *what;
        const char *element;
    };
    const element_case cases[] = {
        {"a number", "42"}, {"a string", R"("echo")"}, {"null", "null"},          {"true", "true"},
        {"false", "false"}, {"an empty array", "[]"},  {"an empty object", "{}"},
    };
    std::string all = "[";
    std::vector<std::string> answers;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_reply(kt::run(kt::post(std::string("[") + c.element + "]", versions_10_21, methods)),
                     kt::reply_200("[" + not_found + "]"), {});
        all += std::string(answers.empty() ? "" : ", ") + c.element;
        answers.push_back(not_found);
    }
    SCOPED_TRACE("all of them in one batch");
    expect_reply(kt::run(kt::post(all + "]", versions_10_21, methods)),
                 kt::reply_200(kt::batch(answers)), {});
}

TEST(Batch, NestedBatchIsOneElementWhoseContentsAreNotLookedAt) {
    // The inner array names a method; its get_impl and handler must never be reached.
    expect_reply(
        kt::run(kt::post(
            R"([[{"method": "echo", "apiVersion": "1.0", "params": [0]}], {"method": "echo", "apiVersion": "1.0"}])",
            versions_10_21, methods)),
        kt::reply_200(kt::batch(
            {kt::envelope({.version = "2.1", .method = "unknown", .error = kt::error_object(4001)}),
             kt::envelope({.version = "1.0", .method = "echo", .data = "{}"})})),
        called("echo", 1, "NULL"));
    expect_reply(kt::run(kt::post(R"([[{"method": "echo", "apiVersion": "1.0"}, 42]])",
                                  versions_10_21, methods)),
                 kt::reply_200(kt::batch({kt::envelope(
                     {.version = "2.1", .method = "unknown", .error = kt::error_object(4001)})})),
                 {});
}

TEST(Batch, ErrorsInSomeElementsDoNotStopTheBatch) {
    // Every element brings its own version, context and outcome; nothing carries over.
    const std::string body =
        "["
        R"({"method": "echo", "apiVersion": "2.0", "context": "a", "params": {"x": 1}}, )"
        R"({"apiVersion": "1.0", "context": "b"}, )"
        R"({"method": "nosuch", "apiVersion": "1.5", "context": "c"}, )"
        R"({"method": "echo", "apiVersion": "3.0"}, )"
        R"({"method": "refuse", "apiVersion": "1.0", "context": "e", "params": []}, )"
        R"({"method": "admin", "apiVersion": "2.0", "context": "f"}, )"
        R"({"method": "echo", "apiVersion": "1.1", "context": "g"}, )"
        R"({"method": "getSupportedVersions", "apiVersion": "7", "context": "h"}, )"
        R"({"method": "echo", "apiVersion": "1.0", "context": 5})"
        "]";
    const std::string reply = kt::batch({
        kt::envelope({.version = "2.1", .context = "a", .method = "echo", .data = R"({"x": 1})"}),
        kt::envelope({.version = "1.0",
                      .context = "b",
                      .method = "unknown",
                      .error = kt::error_object(4001)}),
        kt::envelope({.version = "1.0",
                      .context = "c",
                      .method = "nosuch",
                      .error = kt::error_object(2004)}),
        kt::envelope({.version = "2.1", .method = "echo", .error = kt::error_object(2003)}),
        kt::envelope({.version = "1.0",
                      .context = "e",
                      .method = "refuse",
                      .error = kt::error_object(1000)}),
        kt::envelope(
            {.version = "2.1", .context = "f", .method = "admin", .error = kt::error_object(2001)}),
        kt::envelope({.version = "1.0", .context = "g", .method = "echo", .data = "{}"}),
        kt::envelope({.version = "2.1",
                      .context = "h",
                      .method = "getSupportedVersions",
                      .data = R"({"apiVersions": ["1.0", "2.1"]})"}),
        kt::envelope({.version = "1.0", .method = "echo", .error = kt::error_object(4002)}),
    });
    kt::request req = kt::post(body, versions_10_21, methods);
    req.uid = operator_uid;
    expect_reply(kt::run(req), kt::reply_200(reply),
                 called("echo", 2, R"({"x": 1})") + called("refuse", 1, "[]") +
                     std::vector<std::string>{"get_impl admin 2"} + called("echo", 1, "NULL") +
                     std::vector<std::string>{"get_impl getSupportedVersions 2"},
                 {{G_LOG_LEVEL_WARNING, "method denied; req. access level: 4"}});
}

TEST(Batch, SameMethodTwiceIsLookedUpAndCalledTwice) {
    expect_reply(
        kt::run(kt::post(
            R"([{"method": "echo", "apiVersion": "1.0", "params": [1]}, {"method": "echo", "apiVersion": "2.0", "params": [2]}])",
            versions_10_21, methods)),
        kt::reply_200(
            kt::batch({kt::envelope({.version = "1.0", .method = "echo", .data = "[1]"}),
                       kt::envelope({.version = "2.1", .method = "echo", .data = "[2]"})})),
        called("echo", 1, "[1]") + called("echo", 2, "[2]"));
}

TEST(Batch, InternalFailureInTheSecondOfThreeDropsTheWholeReply) {
    struct failure_case {
        const char *what;
        const char *element;
        std::vector<std::string> events; // of the second element
    };
    const failure_case cases[] = {
        {"a handler fails and leaves its result slot empty",
         R"({"method": "fail_empty", "apiVersion": "1.0", "params": [2]})",
         called("fail_empty", 1, "[2]")},
        {"an implementation without a handler, not getSupportedVersions",
         R"({"method": "no_handler", "apiVersion": "1.0", "params": [2]})",
         {"get_impl no_handler 1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body =
            std::string(R"([{"method": "echo", "apiVersion": "1.0", "params": [1]}, )") +
            c.element + R"(, {"method": "echo", "apiVersion": "1.0", "params": [3]}])";
        // The first handler has run and stays run; the third element is never looked at.
        expect_reply(kt::run(kt::post(body, versions_10_21, methods)), kt::bare_500,
                     called("echo", 1, "[1]") + c.events);
    }
}

// Three elements, each calling echo; answered in full when nothing fails.
std::string three_echoes() {
    return R"([{"method": "echo", "apiVersion": "1.0", "params": [1]}, )"
           R"({"method": "echo", "apiVersion": "1.0", "params": [2]}, )"
           R"({"method": "echo", "apiVersion": "1.0", "params": [3]}])";
}

TEST(Batch, FailedAppendOfTheFirstEnvelopeDropsTheWholeReply) {
    const std::string body = three_echoes();
    {
        SCOPED_TRACE("control: nothing fails");
        expect_reply(
            kt::run(kt::post(body, versions_10_21, methods)),
            kt::reply_200(
                kt::batch({kt::envelope({.version = "1.0", .method = "echo", .data = "[1]"}),
                           kt::envelope({.version = "1.0", .method = "echo", .data = "[2]"}),
                           kt::envelope({.version = "1.0", .method = "echo", .data = "[3]"})})),
            called("echo", 1, "[1]") + called("echo", 1, "[2]") + called("echo", 1, "[3]"));
    }
    // Every Jansson allocation after the parse is failed in turn: whatever fails, the reply
    // is the bare 500 reply (or nothing, when serialising fails), never part of the array,
    // and the elements after a failure are never looked at. Among the failures is the one
    // that leaves no response array: the first element is answered, its append fails.
    const long parse = parse_allocations(body);
    const std::vector<std::string> all =
        called("echo", 1, "[1]") + called("echo", 1, "[2]") + called("echo", 1, "[3]");
    long first_alone = 0;
    const std::string full = kt::reply_200(
        kt::batch({kt::envelope({.version = "1.0", .method = "echo", .data = "[1]"}),
                   kt::envelope({.version = "1.0", .method = "echo", .data = "[2]"}),
                   kt::envelope({.version = "1.0", .method = "echo", .data = "[3]"})}));
    kt::sweep(kt::post(body, versions_10_21, methods), kt::allocator::jansson, full,
              [&](const kt::sweep_step &step, const kt::result &r) {
                  if (step.at <= parse)
                      return; // the parser's own: a top-level error (exchange_test)
                  // A failure may also hit the handlers' own record of their params
                  // ("<dump failed>"); the reply is then the whole one.
                  EXPECT_TRUE(r.out == kt::bare_500 || r.out.empty() || r.out == full)
                      << kt::printable(r.out);
                  ASSERT_LE(r.events.size(), all.size());
                  for (size_t i = 0; i < r.events.size(); ++i) {
                      if (r.events[i].find("<dump failed>") == std::string::npos) {
                          EXPECT_EQ(r.events[i], all[i]) << "a call out of order";
                      }
                  }
                  EXPECT_TRUE(r.logs.empty());
                  if (r.out == kt::bare_500 && r.events == called("echo", 1, "[1]") &&
                      step.mode == kt::fail_mode::transient && r.json_injected == 1)
                      ++first_alone;
              });
    EXPECT_GT(first_alone, 0) << "no failure left the first element answered alone";
}

TEST(Batch, FailedAppendOfTheLastEnvelopeDropsTheWholeReply) {
    // Nine envelopes: the array grows while they are appended.
    constexpr int count = 9;
    std::string body = "[";
    std::vector<std::string> answers;
    std::vector<std::string> events;
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        body += (i > 1 ? ", " : "") +
                std::string(R"({"method": "echo", "apiVersion": "1.0", "params": [)") + n + "]}";
        answers.push_back(
            kt::envelope({.version = "1.0", .method = "echo", .data = "[" + n + "]"}));
        events = events + called("echo", 1, "[" + n + "]");
    }
    body += "]";
    const kt::result clean = kt::run(kt::post(body, versions_10_21, methods));
    expect_reply(clean, kt::reply_200(kt::batch(answers)), events);

    // A failure once every element has been answered (attaching or appending the last
    // envelope, or serialising) still drops the whole reply: the bare 500 reply, or nothing
    // when serialising fails; never the array without its last envelope.
    long after_all = 0, nothing = 0;
    kt::sweep(kt::post(body, versions_10_21, methods), kt::allocator::jansson,
              kt::reply_200(kt::batch(answers)), [&](const kt::sweep_step &, const kt::result &r) {
                  if (r.events != events)
                      return; // failed before the last handler ran
                  EXPECT_TRUE(r.out == kt::bare_500 || r.out.empty()) << kt::printable(r.out);
                  EXPECT_TRUE(r.logs.empty());
                  ++(r.out.empty() ? nothing : after_all);
              });
    EXPECT_GT(after_all, 0) << "no failure after the last handler gave the bare 500 reply";
    EXPECT_GT(nothing, 0) << "serialising never failed";
}

TEST(Batch, UnreadableVersionFailsThatElementOnly) {
    expect_reply(
        kt::run(kt::post(
            R"([{"method": "echo", "apiVersion": "abc", "context": "1", "params": [1]}, {"method": "echo", "apiVersion": "2.5", "context": "2", "params": {}}])",
            versions_10_21, methods)),
        kt::reply_200(kt::batch(
            {kt::envelope({.version = "2.1",
                           .context = "1",
                           .method = "echo",
                           .error = kt::error_object(2003)}),
             kt::envelope({.version = "2.1", .context = "2", .method = "echo", .data = "{}"})})),
        called("echo", 2, "{}"));
}

TEST(Batch, EmptyBatchWithoutAResponseArrayWritesNothing) {
    // Whatever allocation after the parse fails, making the response array or serialising
    // it, nothing is written: an empty batch has no reply without its array.
    const long parse = parse_allocations("[]");
    long failed = 0;
    kt::sweep(kt::post("[]", versions_10_21, methods), kt::allocator::jansson, kt::reply_200("[]"),
              [&](const kt::sweep_step &step, const kt::result &r) {
                  if (step.at <= parse)
                      return;
                  ++failed;
                  EXPECT_EQ(r.out, "") << kt::printable(r.out);
                  EXPECT_EQ(r.rc, std::vector<int>{1});
                  EXPECT_TRUE(r.events.empty());
                  EXPECT_TRUE(r.logs.empty());
                  if (step.mode == kt::fail_mode::transient) {
                      EXPECT_EQ(r.json_injected, 1);
                  }
              });
    EXPECT_GT(failed, 0);
}

} // namespace
