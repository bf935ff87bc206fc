// The caller's access level, seen through what a caller gets: with methods requiring levels
// 0 to 4, the ones up to the caller's level answer "data" and the ones above it are refused
// with 2001 and one warning. The callers are the users of tests/fixtures/passwd and group
// (see tests/fixtures/README.md), served by nss_wrapper; the child takes each uid through
// uid_wrapper.
#include "access_levels.h"
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace access_levels;

// The callers are chosen so that each rule decides a level by itself: being named in a group's
// member list counts while a primary group does not (paula), the search starts at admin so a user
// in two groups gets the higher level (bob), and the exact name "anonymous" settles the level
// before a listing in admin can (uid 1001 against uid 1007).
TEST(AccessLevel, OfEachFixtureUser) {
    const caller callers[] = {
        {"a uid without a passwd entry", 4242, KIVCGI_ACCESS_NONE},
        {"anonymous, although listed in admin", 1001, KIVCGI_ACCESS_ANONYMOUS},
        {"alice, listed in admin", 1002, KIVCGI_ACCESS_ADMIN},
        {"bob, listed in viewer and admin", 1006, KIVCGI_ACCESS_ADMIN},
        {"oscar, listed in operator", 1003, KIVCGI_ACCESS_OPERATOR},
        {"vera, listed in viewer", 1004, KIVCGI_ACCESS_VIEWER},
        {"paula, primary group viewer but listed nowhere", 1005, KIVCGI_ACCESS_NONE},
        {"Anonymous with a capital: the groups decide", 1007, KIVCGI_ACCESS_NONE},
        {"nemo, in no role group", 1008, KIVCGI_ACCESS_NONE},
    };
    // Nine callers times the five methods need0 to need4 make 45 runs. An ASSERT that fails inside
    // check_level leaves that function alone, so the remaining callers are still tried.
    for (const auto &c : callers)
        check_level(c);
}

} // namespace

// ---- The user and group lookups themselves ----
// The test executable interposes the lookups (forwarding to nss_wrapper) and records each
// one, so it shows for which requests the level is worked out. Both the plain and the
// reentrant forms are recorded alike: either may serve the library.

namespace {
// RTLD_NEXT finds the definition that follows this executable in the search order. Calling the
// function by its plain name from a wrapper below would reach the wrapper again and recurse
// without end. F has to match the real signature exactly, because the cast from dlsym's untyped
// pointer checks nothing.
template <class F> F next_function(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

// Defined with C linkage and the library's own signature, so calls bind here first. The wrappers
// serve the whole executable, so the runs of check_level record lookups as well, which is why
// method_calls filters the events.
extern "C" struct passwd *getpwuid(uid_t uid) {
    static auto real = next_function<struct passwd *(*)(uid_t)>("getpwuid");
    kt::record("user lookup " + std::to_string(uid));
    return real(uid);
}
// Buffer, result slot and return code pass through untouched. The event is recorded per call, so a
// caller that retries with a larger buffer after ERANGE would show up twice and break the exact
// event lists below.
extern "C" int getpwuid_r(uid_t uid, struct passwd *entry, char *buffer, size_t size,
                          struct passwd **found) {
    static auto real =
        next_function<int (*)(uid_t, struct passwd *, char *, size_t, struct passwd **)>(
            "getpwuid_r");
    kt::record("user lookup " + std::to_string(uid));
    return real(uid, entry, buffer, size, found);
}
// The group name is part of the event, so the lists below pin the order of the groups and where
// the search stops.
extern "C" struct group *getgrnam(const char *name) {
    static auto real = next_function<struct group *(*)(const char *)>("getgrnam");
    kt::record(std::string("group lookup ") + name);
    return real(name);
}
extern "C" int getgrnam_r(const char *name, struct group *entry, char *buffer, size_t size,
                          struct group **found) {
    static auto real =
        next_function<int (*)(const char *, struct group *, char *, size_t, struct group **)>(
            "getgrnam_r");
    kt::record(std::string("group lookup ") + name);
    return real(name, entry, buffer, size, found);
}

namespace {

struct lookup_case {
    const char *what;
    uid_t uid;
    std::string body;
    // The complete sequence, compared as a whole: an extra, missing or reordered lookup fails the
    // case, and an empty list means that neither a lookup nor a method call took place.
    std::vector<std::string> events;
    std::string reply; // JSON text of the 200 reply
};

// Lookups, get_impl and handler calls land in one event list, so their relative order can be
// checked, not just their presence.
TEST(AccessLevel, WorkedOutOnlyForRequestsThatReachDispatch) {
    // Vera is listed in viewer, the last group tried, so her search runs through all three groups
    // and gives the longest list: four events.
    const std::vector<std::string> vera_lookups = {"user lookup 1004", "group lookup admin",
                                                   "group lookup operator", "group lookup viewer"};
    // Takes the first list by value, so vera_lookups stays intact and can be reused. The batch
    // case nests it: 4 lookups and 2 calls make 6 events, twice 12, and the invalid middle element
    // adds none.
    auto then = [](std::vector<std::string> first, const std::vector<std::string> &more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    // Version "2.0" reads as major 2, which the table with its single entry 1.0 lacks, so
    // validation fails and the reply carries 1.0. getSupportedVersions needs no apiVersion, passes
    // validation and is looked up like any other name.
    const lookup_case cases[] = {
        {"a request that fails validation",
         1004,
         R"({"apiVersion": "1.0"})",
         {},
         R"({"apiVersion": "1.0", "method": "unknown", "error": )" + kt::error_object(4001) + "}"},
        {"a request with an unsupported version",
         1004,
         R"({"method": "need0", "apiVersion": "2.0"})",
         {},
         R"({"apiVersion": "1.0", "method": "need0", "error": )" + kt::error_object(2003) + R"(})"},
        {"a valid request: before get_impl; groups in order until one lists the user", 1004,
         R"({"method": "need0", "apiVersion": "1.0"})",
         then(vera_lookups, {"get_impl need0 1", "handler need0 NULL"}),
         R"({"apiVersion": "1.0", "method": "need0", "data": {}})"},
        {"a method the table lacks", 1004, R"({"method": "nothere", "apiVersion": "1.0"})",
         vera_lookups,
         R"({"apiVersion": "1.0", "method": "nothere", "error": )" + kt::error_object(2004) + "}"},
        {"getSupportedVersions (absent from this table)", 1004,
         R"({"method": "getSupportedVersions"})", vera_lookups,
         R"({"apiVersion": "1.0", "method": "getSupportedVersions", "error": )" +
             kt::error_object(2004) + "}"},
        {"the first group that lists the user ends the search",
         1002,
         R"({"method": "nothere", "apiVersion": "1.0"})",
         {"user lookup 1002", "group lookup admin"},
         R"({"apiVersion": "1.0", "method": "nothere", "error": )" + kt::error_object(2004) + "}"},
        {"anonymous: no group is consulted",
         1001,
         R"({"method": "nothere", "apiVersion": "1.0"})",
         {"user lookup 1001"},
         R"({"apiVersion": "1.0", "method": "nothere", "error": )" + kt::error_object(2004) + "}"},
        {"no passwd entry: no group is consulted",
         4242,
         R"({"method": "nothere", "apiVersion": "1.0"})",
         {"user lookup 4242"},
         R"({"apiVersion": "1.0", "method": "nothere", "error": )" + kt::error_object(2004) + "}"},
        {"a batch: once for each element that passes validation, afresh", 1004,
         R"([{"method": "need0", "apiVersion": "1.0"}, {"method": 5}, {"method": "need0", "apiVersion": "1.0"}])",
         then(then(vera_lookups, {"get_impl need0 1", "handler need0 NULL"}),
              then(vera_lookups, {"get_impl need0 1", "handler need0 NULL"})),
         R"([{"apiVersion": "1.0", "method": "need0", "data": {}}, {"apiVersion": "1.0", "method": "unknown", "error": )" +
             kt::error_object(4002) +
             R"(}, {"apiVersion": "1.0", "method": "need0", "data": {}}])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.body);
        kt::request req = kt::post(c.body, versions, methods);
        req.uid = c.uid;
        const kt::result r = kt::run(req);
        // Ends the whole test, not just this case, when the child did not exit normally.
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.out, kt::reply_200(c.reply)) << kt::printable(r.out);
        EXPECT_EQ(r.events, c.events);
        EXPECT_EQ(r.live_json, 0);
    }

    // A request that never gets as far as reading its envelope: no lookup either.
    kt::request get = kt::post(R"({"method": "need0", "apiVersion": "1.0"})", versions, methods);
    // Body and uid match the valid request above, which yields six events as a POST, so the
    // request method alone accounts for the empty list.
    get.env["REQUEST_METHOD"] = "GET";
    get.uid = 1004;
    const kt::result r = kt::run(get);
    ASSERT_TRUE(r.exited);
    EXPECT_TRUE(r.events.empty());
}

// Nothing is kept between calls: two calls of one process look the user up twice.
TEST(AccessLevel, LookedUpAgainOnEveryCall) {
    const std::string body = R"({"method": "need3", "apiVersion": "1.0"})";
    // Both calls read from the same input, so it holds the body twice.
    kt::request req = kt::post(body + body, versions, methods);
    // Has to give the length of one copy, so that the first call leaves the second copy for the
    // next one.
    req.env["CONTENT_LENGTH"] = std::to_string(body.size());
    req.calls = 2;
    req.uid = 1003;
    const kt::result r = kt::run(req);
    ASSERT_TRUE(r.exited);
    const std::string reply =
        kt::reply_200(R"({"apiVersion": "1.0", "method": "need3", "data": {}})");
    EXPECT_EQ(r.out, reply + reply) << kt::printable(r.out);
    EXPECT_EQ(r.rc, (std::vector<int>{0, 0}));
    // Oscar is found in operator, so viewer is not consulted. His level also meets need3, so the
    // handler runs.
    const std::vector<std::string> one_call = {"user lookup 1003", "group lookup admin",
                                               "group lookup operator", "get_impl need3 1",
                                               "handler need3 NULL"};
    std::vector<std::string> two_calls = one_call;
    two_calls.insert(two_calls.end(), one_call.begin(), one_call.end());
    // Ten events, five per call. A level remembered from the first call would drop the second
    // call's three lookups and leave seven.
    EXPECT_EQ(r.events, two_calls);
    EXPECT_EQ(r.live_json, 0);
}

} // namespace
