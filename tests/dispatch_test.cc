// Method dispatch and the built-in version listing, seen from outside: the reply, the calls
// of get_impl (with the major it got) and of handlers (with the params they got), the denial
// warning, and that no Jansson value is left alive.
#include "expected.h"
#include "harness.h"
#include "service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---- Building blocks of the tables ----

// Handlers and get_impl functions that record their calls (tests/harness/service.h).
template <const char *Name> constexpr auto recording_handler = kt::recording_success<Name>;
// The level and handler given here reach the library through the implementation this get_impl
// returns, whatever major is asked for. Name labels the recorded events, so it may differ from the
// name under which the method stands in a table.
template <const char *Name, uint32_t Level, kivcgi_handler Handler>
constexpr auto any_major = kt::recording_get_impl<Name, Level, Handler>;
// Gives an implementation for major 1 and NULL for the major 2 that the listing tests ask of it.
// The call is recorded even when NULL comes back, which is why the 8000 case below still expects a
// get_impl event.
template <const char *Name, kivcgi_handler Handler>
constexpr auto major_1_only = kt::recording_major_1_only<Name, Handler>;

// The handler of "act" does what its params say: {"store": JSON text, "return": int}. It
// stores the parsed text (when given) in the result slot and returns the given value.
int act_handler(json_t *params, json_t **result) {
    // Recorded before anything else, so the event exists for failing outcomes too. The dump is
    // compared byte for byte with the text that went into the request.
    kt::record("handler act " + kt::dump(params));
    // Jansson's getters pass NULL through, so absent params, a missing "store" or a non-string
    // "store" all skip the assignment and leave the slot as the library set it. JSON_DECODE_ANY is
    // needed because json_loads otherwise accepts only an array or object at the top, and the
    // cases store texts such as 42, "text" and null.
    if (const char *text = json_string_value(json_object_get(params, "store")))
        *result = json_loads(text, JSON_DECODE_ANY, nullptr);
    // A missing "return" reads as 0, which is failure, so a success case has to ask for it.
    // Negative values pass through unchanged: -3 stays nonzero and counts as success.
    return static_cast<int>(json_integer_value(json_object_get(params, "return")));
}

// These names are arrays with static storage rather than plain literals because they serve as
// template arguments, and a string literal cannot be one.
constexpr char act_name[] = "act";
constexpr char gsv_name[] = "getSupportedVersions";
constexpr char dup_name[] = "dup";
// Both dup entries share the table name "dup" but record under these separate labels; otherwise
// the events could not tell which of the two was used.
constexpr char dup_first[] = "dup(first)";
constexpr char dup_second[] = "dup(second)";
constexpr char none_name[] = "none";
constexpr char nohandler_name[] = "nohandler";
constexpr char after_name[] = "after";
// Only a label for events: the entry itself has a NULL name, so if this text ever shows up in the
// events, the entry was wrongly matched.
constexpr char nullname_label[] = "(null name)";
constexpr char need0[] = "need0";
constexpr char need1[] = "need1";
constexpr char need2[] = "need2";
constexpr char need3[] = "need3";
constexpr char need4[] = "need4";

// Unlike an entry whose get_impl pointer is NULL, this one leaves an event behind, so the tests
// can tell "asked and got nothing" from "never asked", though both reply 8000.
const kivcgi_method_impl *no_impl(uint32_t major) {
    kt::record("get_impl none " + std::to_string(major));
    return nullptr;
}

const kivcgi_api_version v1_0{1, 0};
const kivcgi_api_version v1_3{1, 3};
const kivcgi_api_version v2_0{2, 0};
const kivcgi_api_version v2_1{2, 1};
const kivcgi_api_version *const versions_10[] = {&v1_0, nullptr};
const kivcgi_api_version *const versions_10_20[] = {&v1_0, &v2_0, nullptr};
const kivcgi_api_version *const versions_13_20[] = {&v1_3, &v2_0, nullptr};
// Deliberately unsorted, with two entries of major 2. The latest version is 2.1 because it comes
// before 2.0 in the list, and the listing becomes 1.0, 2.1, 2.0: ordered by major, with equal
// majors left in place.
const kivcgi_api_version *const versions_21_10_20[] = {&v2_1, &v1_0, &v2_0, nullptr};

const kivcgi_method act{act_name, any_major<act_name, 0, act_handler>};
// A NULL handler under this particular name selects the library's own version listing. The same
// NULL under another name, as in nohandler, gives the bare 500 reply.
const kivcgi_method builtin_listing{gsv_name, any_major<gsv_name, 0, nullptr>};
const kivcgi_method builtin_listing_admin{gsv_name,
                                          any_major<gsv_name, KIVCGI_ACCESS_ADMIN, nullptr>};
const kivcgi_method own_listing{gsv_name, any_major<gsv_name, 0, recording_handler<gsv_name>>};
// Has an implementation for major 1 only. With versions 1.0 and 2.0 the listing is looked up with
// major 2, so this entry yields 8000 even when the request names 1.0.
const kivcgi_method old_listing{gsv_name, major_1_only<gsv_name, nullptr>};
const kivcgi_method first_dup{dup_name, any_major<dup_first, 0, recording_handler<dup_first>>};
const kivcgi_method second_dup{dup_name, any_major<dup_second, 0, recording_handler<dup_second>>};
const kivcgi_method none{none_name, no_impl};
const kivcgi_method without_get_impl{"noget", nullptr};
const kivcgi_method nohandler{nohandler_name, any_major<nohandler_name, 0, nullptr>};
const kivcgi_method null_named{nullptr,
                               any_major<nullname_label, 0, recording_handler<nullname_label>>};
const kivcgi_method after{after_name, any_major<after_name, 0, recording_handler<after_name>>};
// The digit in each of these names equals the level the method requires, so a refused call to
// needN must log the warning built by denied(N).
const kivcgi_method need_0{need0, any_major<need0, 0, recording_handler<need0>>};
const kivcgi_method need_1{need1, any_major<need1, 1, recording_handler<need1>>};
const kivcgi_method need_2{need2, any_major<need2, 2, recording_handler<need2>>};
const kivcgi_method need_3{need3, any_major<need3, 3, recording_handler<need3>>};
const kivcgi_method need_4{need4, any_major<need4, 4, recording_handler<need4>>};

const kivcgi_method *const act_table[] = {&act, nullptr};
// The order matters to the cases. first_dup must precede second_dup to show that the first match
// wins, and null_named must precede after so that the lookup has to step over a NULL name to reach
// it.
const kivcgi_method *const main_table[] = {
    &first_dup, &second_dup, &none,   &without_get_impl, &nohandler, &null_named,      &after,
    &need_0,    &need_1,     &need_2, &need_3,           &need_4,    &builtin_listing, nullptr};
const kivcgi_method *const no_listing_table[] = {&act, nullptr};
const kivcgi_method *const own_listing_table[] = {&own_listing, nullptr};
const kivcgi_method *const old_listing_table[] = {&old_listing, nullptr};
const kivcgi_method *const admin_listing_table[] = {&builtin_listing_admin, nullptr};
const kivcgi_method *const listing_table[] = {&builtin_listing, nullptr};
// Holds nothing but the NULL-named entry, so a request for the empty name can find a match only if
// NULL were treated as "".
const kivcgi_method *const null_name_only_table[] = {&null_named, nullptr};

// ---- Expected replies ----

const unsigned warning = G_LOG_LEVEL_WARNING;
// Builds the one log line expected for a refusal. It carries the level the method requires: a
// level 2 caller refused by need4 gives "method denied; req. access level: 4".
kt::log_line denied(uint32_t level) {
    return {warning, "method denied; req. access level: " + std::to_string(level)};
}

// A uid without a user entry. The access cases treat such a caller as level 0: need0 runs for it
// and need1 is refused.
constexpr uid_t no_passwd_entry = 4242;
constexpr uid_t vera = 1004; // listed in "viewer": level 2

// The tables fill this aggregate by position, so a row that sets logs or uid must also spell out
// methods and versions, even where they equal the defaults. A new field belongs at the end, with a
// default, or the existing rows shift. An empty events list is an expectation as well: neither
// get_impl nor a handler may have been called.
struct dispatch_case {
    const char *what;
    std::string body;
    std::string out; // exact standard output
    std::vector<std::string> events;
    const kivcgi_method *const *methods = main_table;
    const kivcgi_api_version *const *versions = versions_10;
    std::vector<kt::log_line> logs = {};
    std::optional<uid_t> uid = std::nullopt;
};

// Runs one request and checks everything a caller can observe. A return code of 0 is expected for
// error replies and for the bare 500 reply too, since the reply itself was delivered. The ASSERT
// leaves only this function, so the remaining rows of a table still run, and the trace names the
// row that failed.
void check(const dispatch_case &c) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.body);
    kt::request req = kt::post(c.body, c.versions, c.methods);
    req.uid = c.uid;
    const kt::result r = kt::run(req);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.out, c.out) << kt::printable(r.out);
    EXPECT_EQ(r.rc, std::vector<int>{0});
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.logs, c.logs);
    EXPECT_EQ(r.live_json, 0);
}

// The params are pasted in as text, so they must be valid JSON already. For {"return": 1} the body
// ends in "params": {"return": 1}}.
std::string act_request(const std::string &params) {
    return R"({"method": "act", "apiVersion": "1.0", "params": )" + params + "}";
}

// ---- Handlers and their result slot ----

TEST(Dispatch, HandlerOutcome) {
    // A reduced row: method, table and events are the same for each case, so the loop below
    // derives them from params.
    struct outcome_case {
        const char *what;
        std::string params; // what "act" is told to do
        std::string out;
    };
    // "store" holds JSON text inside a JSON string, so its quotes are escaped once and it is
    // parsed twice: first with the body, then by act_handler. The object case expects "b" before
    // "a", so member order must survive and not be sorted. On success the stored value becomes the
    // data, on failure the error, whatever its type.
    const outcome_case cases[] = {
        {"success storing nothing gives an empty object", R"({"return": 1})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "act", .data = "{}"}))},
        {"success storing an array", R"({"return": 1, "store": "[1, \"two\", {}]"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "act", .data = R"([1, "two", {}])"}))},
        {"success storing a string", R"({"return": 1, "store": "\"text\""})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "act", .data = R"("text")"}))},
        {"success storing a number", R"({"return": 1, "store": "42"})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "act", .data = "42"}))},
        {"success storing an object", R"({"return": 1, "store": "{\"b\": 1, \"a\": 2}"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "act", .data = R"({"b": 1, "a": 2})"}))},
        {"success storing null", R"({"return": 1, "store": "null"})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "act", .data = "null"}))},
        {"any nonzero return is success", R"({"return": -3, "store": "7"})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "act", .data = "7"}))},
        {"failure storing an error object",
         R"({"return": 0, "store": "{\"code\": 1000, \"message\": \"Invalid parameter value.\"}"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "act", .error = kt::error_object(1000)}))},
        {"failure storing a string gives it as the error", R"({"return": 0, "store": "\"bad\""})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "act", .error = R"("bad")"}))},
        {"failure storing a number gives it as the error", R"({"return": 0, "store": "5"})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "act", .error = "5"}))},
        {"failure storing nothing gives the bare 500 reply", R"({"return": 0})", kt::bare_500},
    };
    // The params are written in the library's own text form, so the handler must see them
    // byte for byte as the request carried them.
    for (const auto &c : cases)
        check({c.what,
               act_request(c.params),
               c.out,
               {"get_impl act 1", "handler act " + c.params},
               act_table});
}

// ---- Lookup, get_impl and the order of the checks ----

TEST(Dispatch, LookupAndImplementation) {
    // The event lists show how far each request got. A name that is not found replies 2004 with no
    // get_impl event; a found entry without an implementation replies 8000 and no handler runs. In
    // the 1.7 case the versions are 1.3 and 2.0, so the request settles on 1.3: the reply says 1.3
    // and get_impl receives 1.
    const dispatch_case cases[] = {
        {"of two entries of one name only the first is used",
         R"({"method": "dup", "apiVersion": "1.0", "params": [1]})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "dup", .data = "{}"})),
         {"get_impl dup(first) 1", "handler dup(first) [1]"}},
        {"get_impl gets the negotiated major, not the requested one",
         R"({"method": "act", "apiVersion": "1.7", "params": {"return": 1}})",
         kt::reply_200(kt::envelope({.version = "1.3", .method = "act", .data = "{}"})),
         {"get_impl act 1", R"(handler act {"return": 1})"},
         act_table,
         versions_13_20},
        {"a name the table lacks, from a level-0 caller",
         R"({"method": "nothere", "apiVersion": "1.0"})",
         kt::reply_200(kt::envelope(
             {.version = "1.0", .method = "nothere", .error = kt::error_object(2004)})),
         {},
         main_table,
         versions_10,
         {},
         no_passwd_entry},
        {"a prefix of a name is another name",
         R"({"method": "need", "apiVersion": "1.0"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "need", .error = kt::error_object(2004)})),
         {}},
        {"get_impl returning NULL gives 8000 and no handler call",
         R"({"method": "none", "apiVersion": "1.0"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "none", .error = kt::error_object(8000)})),
         {"get_impl none 1"}},
        {"an entry without get_impl gives 8000",
         R"({"method": "noget", "apiVersion": "1.0"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "noget", .error = kt::error_object(8000)})),
         {}},
        {"a NULL handler under another name gives the bare 500 reply",
         R"({"method": "nohandler", "apiVersion": "1.0"})",
         kt::bare_500,
         {"get_impl nohandler 1"}},
        {"an entry with a NULL name is passed over",
         R"({"method": "after", "apiVersion": "1.0"})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "after", .data = "{}"})),
         {"get_impl after 1", "handler after NULL"}},
        {"an entry with a NULL name does not match the empty name",
         R"({"method": "", "apiVersion": "1.0"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "", .error = kt::error_object(2004)})),
         {},
         null_name_only_table},
        {"names are matched case-sensitively",
         R"({"method": "Act", "apiVersion": "1.0"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "Act", .error = kt::error_object(2004)})),
         {},
         act_table},
    };
    for (const auto &c : cases)
        check(c);
}

// ---- The access check ----

TEST(Dispatch, AccessCheck) {
    // The required level is part of the implementation, so get_impl is called even for a caller
    // who is then refused; what must be missing is the handler event. With vera at level 2, need2
    // passes, while need3 and need4 reply 2001 with one warning each. The row for "none" expects
    // no warning, which shows that the 8000 reply comes before the level is looked at.
    const dispatch_case cases[] = {
        {"requirement 0 is met by a caller without a user entry",
         R"({"method": "need0", "apiVersion": "1.0"})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "need0", .data = "{}"})),
         {"get_impl need0 1", "handler need0 NULL"},
         main_table,
         versions_10,
         {},
         no_passwd_entry},
        {"requirement 1 is refused to a caller without a user entry",
         R"({"method": "need1", "apiVersion": "1.0"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "need1", .error = kt::error_object(2001)})),
         {"get_impl need1 1"},
         main_table,
         versions_10,
         {denied(1)},
         no_passwd_entry},
        {"a requirement equal to the caller's level is met",
         R"({"method": "need2", "apiVersion": "1.0"})",
         kt::reply_200(kt::envelope({.version = "1.0", .method = "need2", .data = "{}"})),
         {"get_impl need2 1", "handler need2 NULL"},
         main_table,
         versions_10,
         {},
         vera},
        {"a requirement one above the caller's level is refused with one warning",
         R"({"method": "need3", "apiVersion": "1.0", "params": {}})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "need3", .error = kt::error_object(2001)})),
         {"get_impl need3 1"},
         main_table,
         versions_10,
         {denied(3)},
         vera},
        {"the warning names the required level, not the caller's",
         R"({"method": "need4", "apiVersion": "1.0"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "need4", .error = kt::error_object(2001)})),
         {"get_impl need4 1"},
         main_table,
         versions_10,
         {denied(4)},
         vera},
        {"no implementation gives 8000 before any access check",
         R"({"method": "none", "apiVersion": "1.0"})",
         kt::reply_200(
             kt::envelope({.version = "1.0", .method = "none", .error = kt::error_object(8000)})),
         {"get_impl none 1"},
         main_table,
         versions_10,
         {},
         no_passwd_entry},
        {"the built-in listing is refused like any method",
         R"({"method": "getSupportedVersions"})",
         kt::reply_200(kt::envelope({.version = "1.0",
                                     .method = "getSupportedVersions",
                                     .error = kt::error_object(2001)})),
         {"get_impl getSupportedVersions 1"},
         admin_listing_table,
         versions_10,
         {denied(4)},
         vera},
    };
    for (const auto &c : cases)
        check(c);
}

// ---- getSupportedVersions through the table ----

TEST(Dispatch, GetSupportedVersionsEntry) {
    // versions_10_20 as the built-in listing must print it.
    const std::string listing_10_20 = R"({"apiVersions": ["1.0", "2.0"]})";
    // For this method the version named in the request plays no part. The requests say 1.0 or
    // nothing, yet get_impl is asked for major 2 and the reply carries 2.0. Params are dropped as
    // well: the handler records NULL although the body had {"a": 1}.
    const dispatch_case cases[] = {
        {"a handler of its own gets the latest major and NULL params",
         R"({"method": "getSupportedVersions", "apiVersion": "1.0", "params": {"a": 1}})",
         kt::reply_200(
             kt::envelope({.version = "2.0", .method = "getSupportedVersions", .data = "{}"})),
         {"get_impl getSupportedVersions 2", "handler getSupportedVersions NULL"},
         own_listing_table,
         versions_10_20},
        {"the built-in listing gets the latest major too",
         R"({"method": "getSupportedVersions", "apiVersion": "1.0", "params": {"a": 1}})",
         kt::reply_200(kt::envelope(
             {.version = "2.0", .method = "getSupportedVersions", .data = listing_10_20})),
         {"get_impl getSupportedVersions 2"},
         listing_table,
         versions_10_20},
        {"a table without the entry answers 2004",
         R"({"method": "getSupportedVersions"})",
         kt::reply_200(kt::envelope({.version = "2.0",
                                     .method = "getSupportedVersions",
                                     .error = kt::error_object(2004)})),
         {},
         no_listing_table,
         versions_10_20},
        {"an implementation only for an older major gives 8000",
         R"({"method": "getSupportedVersions", "apiVersion": "1.0"})",
         kt::reply_200(kt::envelope({.version = "2.0",
                                     .method = "getSupportedVersions",
                                     .error = kt::error_object(8000)})),
         {"get_impl getSupportedVersions 2"},
         old_listing_table,
         versions_10_20},
    };
    for (const auto &c : cases)
        check(c);
}

// ---- The built-in version listing ----

TEST(Dispatch, VersionListing) {
    // latest is the version the envelope must carry; listed is the JSON array expected under
    // apiVersions.
    struct listing_case {
        const char *what;
        std::vector<kivcgi_api_version> versions;
        std::string latest;
        std::string listed;
    };
    // The latest version is the first entry with the highest major: {2,1}, {1,0}, {2,0} gives 2.1,
    // and the sorted list keeps 2.1 before 2.0. In the second row 1.9 stays before 1.0 and 2.5
    // before 2.1 because they were given in that order. The large majors catch a signed
    // comparison, in which 4294967295 would count as -1 and sort first.
    const listing_case cases[] = {
        {"sorted by major, equal majors in the caller's order",
         {{2, 1}, {1, 0}, {2, 0}},
         "2.1",
         R"(["1.0", "2.1", "2.0"])"},
        {"minors are never compared",
         {{3, 0}, {2, 5}, {1, 9}, {2, 1}, {1, 0}},
         "3.0",
         R"(["1.9", "1.0", "2.5", "2.1", "3.0"])"},
        {"a single version", {{7, 4}}, "7.4", R"(["7.4"])"},
        {"a version listed twice is listed twice",
         {{1, 0}, {1, 0}, {2, 0}},
         "2.0",
         R"(["1.0", "1.0", "2.0"])"},
        {"majors above INT32_MAX sort last and print unsigned",
         {{4294967295u, 4294967295u}, {2147483648u, 7}, {2147483647, 1}, {0, 0}},
         "4294967295.4294967295",
         R"(["0.0", "2147483647.1", "2147483648.7", "4294967295.4294967295"])"},
        {"already sorted", {{1, 1}, {2, 2}, {3, 3}}, "3.3", R"(["1.1", "2.2", "3.3"])"},
    };
    for (const auto &c : cases) {
        // The library takes a NULL-terminated array of pointers, so one is built over the row's
        // own version values.
        std::vector<const kivcgi_api_version *> list;
        // Iterating by reference is essential: the pointers must refer to the elements of
        // c.versions, and the address of a loop copy would dangle after each turn.
        for (const auto &v : c.versions)
            list.push_back(&v);
        list.push_back(nullptr);
        // The major expected by get_impl is the part of latest before the dot, so "2147483648.7"
        // would give "2147483648". list.data() stays valid because the request runs to its end
        // inside check, while list is still in scope.
        check({c.what,
               R"({"method": "getSupportedVersions"})",
               kt::reply_200(kt::envelope({.version = c.latest,
                                           .method = "getSupportedVersions",
                                           .data = R"({"apiVersions": )" + c.listed + "}"})),
               {"get_impl getSupportedVersions " + c.latest.substr(0, c.latest.find('.'))},
               listing_table,
               list.data()});
    }
}

// ---- The version listing when memory runs out ----

const std::string listing_body = R"({"method": "getSupportedVersions"})";
// The full answer for versions_21_10_20, used as the reference by all the memory tests below.
const std::string listing_reply =
    kt::reply_200(kt::envelope({.version = "2.1",
                                .method = "getSupportedVersions",
                                .data = R"({"apiVersions": ["1.0", "2.1", "2.0"]})"}));
const std::string listing_2000 = kt::reply_200(kt::envelope(
    {.version = "2.1", .method = "getSupportedVersions", .error = kt::error_object(2000)}));

kt::request listing_request() {
    return kt::post(listing_body, versions_21_10_20, listing_table);
}

// Runs the listing with GLib try-allocation `n` failing; returns the result.
kt::result listing_with_glib_failure(long n) {
    // Positions count from 1. Zero stands for no injected failure, and a position beyond the last
    // allocation of the call has no effect either.
    kt::request req = listing_request();
    req.glib_fail_at = n;
    return kt::run(req);
}

// The position of the listing's working copy among the call's GLib try-allocations: the
// only one whose failure answers 2000.
long working_copy_position() {
    // The undisturbed run tells how many positions there are to try.
    const kt::result clean = kt::run(listing_request());
    long found = 0;
    // found moves from 0 to the first matching position and falls to -1 on a second match, where
    // it stays because it is no longer 0. Matches at 2 and 3 would thus return -1. Callers must
    // require a result above 0, which rules out both "none" and "more than one".
    for (long n = 1; n <= clean.glib_allocs; ++n)
        if (listing_with_glib_failure(n).out == listing_2000)
            found = found == 0 ? n : -1;
    return found;
}

TEST(Dispatch, ListingWithoutMemoryForItsWorkingCopy) {
    const kt::result clean = kt::run(listing_request());
    ASSERT_TRUE(clean.exited);
    ASSERT_EQ(clean.out, listing_reply) << kt::printable(clean.out);
    // Without this the loop would pass through no failing position and show nothing about memory
    // failures.
    ASSERT_GT(clean.glib_allocs, 0);
    // Every other GLib try-allocation of the call is the body buffer (top-level 8000) or the
    // reply text (nothing written).
    const std::string body_8000 = kt::reply_200(
        kt::envelope({.version = "2.1", .method = "unknown", .error = kt::error_object(8000)}));
    // Counted over the whole loop, because which position belongs to the working copy is not fixed
    // here, only that there is exactly one.
    int answered_2000 = 0;
    // Runs one position past the last allocation on purpose: if the clean run made 3, then n = 4
    // injects nothing and must produce the normal listing.
    for (long n = 1; n <= clean.glib_allocs + 1; ++n) {
        SCOPED_TRACE("GLib try-allocation " + std::to_string(n) + " fails");
        const kt::result r = listing_with_glib_failure(n);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.live_json, 0);
        EXPECT_TRUE(r.logs.empty());
        // When the body buffer cannot be had, the method name is not known yet, so the reply says
        // "unknown" and no get_impl call may have happened. The checks below assume that dispatch
        // was reached, hence the continue.
        if (r.out == body_8000) {
            EXPECT_TRUE(r.events.empty());
            continue;
        }
        EXPECT_EQ(r.events, std::vector<std::string>{"get_impl getSupportedVersions 2"});
        // No failure was injected in this run, so the reply must be the complete listing.
        if (r.glib_injected == 0) {
            EXPECT_EQ(r.out, listing_reply) << kt::printable(r.out);
        } else if (r.out == listing_2000) {
            ++answered_2000;
            EXPECT_EQ(r.rc, std::vector<int>{0});
        } else {
            // The remaining failure is that of the reply text: nothing reaches standard output,
            // and the return code of 1 is the sign that no reply was sent.
            EXPECT_EQ(r.out, "") << kt::printable(r.out);
            EXPECT_EQ(r.rc, std::vector<int>{1});
        }
    }
    EXPECT_EQ(answered_2000, 1);
}

// The number of Jansson allocations that parsing `body` takes: the first allocations of a
// call are the parser's.
long parser_allocations(const std::string &body) {
    // Static so that the allocator lambda can use it without a capture; a lambda with captures
    // does not convert to the plain function pointer Jansson takes. It therefore keeps its value
    // between calls and has to be reset each time.
    static long count;
    count = 0;
    json_malloc_t saved_malloc = nullptr;
    json_free_t saved_free = nullptr;
    // Jansson's allocator pair is global to the process, so the current one is saved here and put
    // back before returning.
    json_get_alloc_funcs(&saved_malloc, &saved_free);
    json_set_alloc_funcs(
        [](size_t size) {
            ++count;
            return std::malloc(size);
        },
        std::free);
    // The value is released while the counting pair is still installed, so memory from std::malloc
    // goes back through std::free. Restoring the saved pair first could hand it to a free function
    // that does not match.
    json_decref(json_loads(body.c_str(), 0, nullptr));
    json_set_alloc_funcs(saved_malloc, saved_free);
    return count;
}

// Whatever Jansson allocation fails, the call ends in an outcome the behaviour allows.
//
// Once the body is parsed, every Jansson allocation of the listing and of the envelope is one
// whose failure gives the bare 500 reply, and one of the serialiser's leaves standard output
// untouched; with the working copy failing as well, the 2000 error may be answered. Error
// objects with one member missing are what the error builder gives when that member cannot
// be made.
//
// A failure inside the parser usually gives the 4000 reply, but Jansson's lexer drops a byte
// of a string when its buffer cannot grow and parses on, so the library may then answer a
// request with another method name: there only a well-formed outcome is required.
void check_jansson_failures(long glib_fail_at) {
    // The empty string stands for a reply that could not be serialised, which leaves standard
    // output untouched.
    std::vector<std::string> allowed = {kt::bare_500, ""};
    // With the working copy failing too, the error builder comes into play. Besides the whole 2000
    // object, it may yield one with only its message or only its code, when the other member could
    // not be allocated.
    if (glib_fail_at != 0) {
        allowed.push_back(listing_2000);
        allowed.push_back(kt::reply_200(kt::envelope(
            {.version = "2.1",
             .method = "getSupportedVersions",
             .error = R"({"message": ")" + std::string(ks::catalogue_message(2000)) + "\"}"})));
        allowed.push_back(kt::reply_200(kt::envelope(
            {.version = "2.1", .method = "getSupportedVersions", .error = R"({"code": 2000})"})));
    }
    const long in_parser = parser_allocations(listing_body);
    ASSERT_GT(in_parser, 0);
    // One counter per failure mode: index 0 for transient failures, index 1 for the other mode.
    long after_parser[2] = {0, 0};
    kt::request req = listing_request();
    req.glib_fail_at = glib_fail_at;
    // The reference reply depends on the GLib failure: the full listing when there is none, the
    // 2000 error when the working copy fails in every step of the sweep.
    kt::sweep(req, kt::allocator::jansson, glib_fail_at == 0 ? listing_reply : listing_2000,
              [&](const kt::sweep_step &step, const kt::result &r) {
                  SCOPED_TRACE(std::to_string(in_parser) + " allocations in the parser");
                  std::string why;
                  EXPECT_TRUE(kt::acceptable_outcome(r, &why)) << why;
                  // Steps up to and including in_parser hit the parser, where only the outcome
                  // check above applies. If parsing took 10 allocations, step 11 would be the
                  // first one held to the allowed list.
                  if (step.at <= in_parser)
                      return;
                  // Counted only after the early return, so these numbers are the steps that were
                  // really compared with the allowed replies.
                  ++after_parser[step.mode == kt::fail_mode::transient ? 0 : 1];
                  EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.out), allowed.end())
                      << kt::printable(r.out);
                  EXPECT_TRUE(r.logs.empty());
              });
    // Guards against an empty success: in both modes at least one failure must have landed beyond
    // the parser, or the strict checks were never applied.
    for (long count : after_parser)
        EXPECT_GT(count, 0);
}

TEST(Dispatch, ListingWhenJanssonAllocationsFail) {
    check_jansson_failures(0);
}

TEST(Dispatch, ListingWhenJanssonAllocationsFailAfterTheWorkingCopy) {
    // The position is looked up at run time rather than written down, so the test does not depend
    // on how many GLib allocations come before the working copy.
    const long position = working_copy_position();
    // Stops on 0 and on -1 alike. Passing 0 on would silently repeat the previous test, because 0
    // means no GLib failure.
    ASSERT_GT(position, 0) << "no single GLib try-allocation answers 2000";
    check_jansson_failures(position);
}

} // namespace
