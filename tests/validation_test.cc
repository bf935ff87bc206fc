// Validation of a request envelope and version negotiation, seen from outside: the reply a
// client gets, and whether get_impl and the handler were reached and with what.
//
// The service here supports 1.2 and 2.3 (latest 2.3) unless a case brings its own list. Every
// method of the table records its get_impl call with the major it was given and its handler
// call with the params it received; a request that fails validation must record nothing.
#include "expected.h"
#include "harness.h"
#include "service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The version records are namespace-scope constants because the lists below hold their addresses.
// The first number is the major, the second the minor.
const kivcgi_api_version v0_5{0, 5};
const kivcgi_api_version v0_7{0, 7};
const kivcgi_api_version v1_2{1, 2};
const kivcgi_api_version v1_7{1, 7};
const kivcgi_api_version v2_3{2, 3};
const kivcgi_api_version v2_9{2, 9};
const kivcgi_api_version v12345_0{12345, 0};
const kivcgi_api_version vmax_1{4294967295u, 1};

// A list ends with a null pointer, so it carries no length; a new list needs that terminator too.
// The latest version here is 2.3, the record with the greatest major.
const kivcgi_api_version *const versions_12_23[] = {&v1_2, &v2_3, nullptr};
const kivcgi_api_version *const versions_12_23_17_29[] = {&v1_2, &v2_3, &v1_7, &v2_9, nullptr};
// Offers a real major 0 below the latest version, 1.2, which tells "major 0 means latest" apart
// from an ordinary match of major 0, which would answer 0.5.
const kivcgi_api_version *const versions_05_12[] = {&v0_5, &v1_2, nullptr};
// Both records have major 0, so the greatest major is 0 and position decides which of the two
// counts as latest.
const kivcgi_api_version *const versions_05_07[] = {&v0_5, &v0_7, nullptr};
// 12345 is what the first five characters of "123456" give, so this list lets the shortened number
// find a record.
const kivcgi_api_version *const versions_12_12345[] = {&v1_2, &v12345_0, nullptr};
// 4294967295 is 2^32 - 1, the value that the text "-1" turns into when read as unsigned.
const kivcgi_api_version *const versions_12_max[] = {&v1_2, &vmax_1, nullptr};

// Methods whose get_impl and handler record that they ran (tests/harness/service.h). The
// handler succeeds without a result, so a request that gets through answers "data": {}.
template <const char *Name>
constexpr auto recording_get_impl =
    kt::recording_get_impl<Name, KIVCGI_ACCESS_NONE, kt::recording_success<Name>>;

// The names are arrays with static storage because they serve as template arguments: a const char
// * parameter takes the address of such an object but not a string literal.
constexpr char echo_name[] = "echo";
constexpr char empty_name[] = "";
constexpr char supported_name[] = "getSupportedVersions";

// The same array is given twice, as the name looked up in the table and as the name written into
// the events. If the two differed, the events would not match what passed() builds.
const kivcgi_method echo{echo_name, recording_get_impl<echo_name>};
// An empty name is an ordinary entry here, which lets a test show that a request with "method": ""
// is looked up and not treated as lacking a method.
const kivcgi_method empty{empty_name, recording_get_impl<empty_name>};
// A getSupportedVersions with a handler of its own, so the params it is given can be seen.
const kivcgi_method supported{supported_name, recording_get_impl<supported_name>};
// Ends with a null pointer like the version lists. No entry is called "unknown", the name that
// replies carry when the request has no usable method.
const kivcgi_method *const methods[] = {&echo, &empty, &supported, nullptr};

// What a request that passes validation records: get_impl with the negotiated major, then
// the handler with the params it was handed.
std::vector<std::string> passed(const std::string &name, uint32_t major,
                                const std::string &params = "NULL") {
    // The order of the two strings matters, as check() compares the vectors element by element.
    // For example, passed("echo", 1, "[]") gives "get_impl echo 1" and "handler echo []". With the
    // empty name two blanks stand next to each other: "get_impl  1".
    return {"get_impl " + name + " " + std::to_string(major), "handler " + name + " " + params};
}
// Compared with the recorded events of a refused request: a single get_impl call would already
// make the vectors differ.
const std::vector<std::string> nothing_called;

// One request with everything expected of it. The rows fill it by position, so the order of the
// members is part of their meaning, and only the last one may be left out without changing the
// expectation.
struct validation_case {
    // Appears only in failure messages; it has no influence on the request.
    const char *what;
    std::string body;
    std::string reply; // the JSON text of the 200 reply
    // Exact and ordered: either the two strings from passed() or nothing_called.
    std::vector<std::string> events;
    // Must outlive the case, since only the pointer is stored; the lists above are static. A row
    // that says nothing about versions gets 1.2 and 2.3.
    const kivcgi_api_version *const *versions = versions_12_23;
};

// Sends the body as one POST and compares the reply, the return value, the events, the logs and
// the JSON count. It returns void because ASSERT_TRUE leaves the function with a plain return.
void check(const validation_case &c) {
    // The rows of a table share the same assertion lines, so without this trace a failure would
    // not tell which row it belongs to.
    SCOPED_TRACE(std::string(c.what) + ": " + c.body);
    const kt::result r = kt::run(kt::post(c.body, c.versions, methods));
    // If the run did not exit, the remaining fields say nothing useful, so this check stops here.
    // Only this call ends; the calling loop goes on to its next row.
    ASSERT_TRUE(r.exited);
    // Refused requests are compared with a 200 reply as well: the error travels in the JSON
    // envelope and not in the HTTP status.
    EXPECT_EQ(r.out, kt::reply_200(c.reply)) << kt::printable(r.out);
    // The braces make a vector of one element, 0, so the comparison covers both the number of
    // return values and the value itself.
    EXPECT_EQ(r.rc, std::vector<int>{0});
    EXPECT_EQ(r.events, c.events);
    // The streamed text is evaluated only when the expectation fails, that is when there is at
    // least one log line, so logs[0] is not reached on an empty vector.
    EXPECT_TRUE(r.logs.empty()) << r.logs.size() << " log lines, first: " << r.logs[0].message;
    EXPECT_EQ(r.live_json, 0);
}

// One case per row of the decision table, in its order.
TEST(Validation, DecisionTable) {
    const validation_case cases[] = {
        {"1: method missing; the version is still matched",
         R"({"apiVersion": "1.0", "context": "c"})",
         kt::envelope({.version = "1.2",
                       .context = "c",
                       .method = "unknown",
                       .error = kt::error_object(4001)}),
         nothing_called},
        {"1: a batch element that is not an object lacks every member", R"([5])",
         std::string("[")
             .append(kt::envelope(
                 {.version = "2.3", .method = "unknown", .error = kt::error_object(4001)}))
             .append("]"),
         nothing_called},
        {"2: method not a string; the version is still matched",
         R"({"method": 5, "apiVersion": "1.0", "context": "c"})",
         kt::envelope({.version = "1.2",
                       .context = "c",
                       .method = "unknown",
                       .error = kt::error_object(4002)}),
         nothing_called},
        {"3: getSupportedVersions goes to dispatch under the latest version, params null",
         R"({"method": "getSupportedVersions", "context": "c", "params": {"a": 1}})",
         kt::envelope(
             {.version = "2.3", .context = "c", .method = "getSupportedVersions", .data = "{}"}),
         passed("getSupportedVersions", 2)},
        {"4: getSupportedVersions with a context that is not a string",
         R"({"method": "getSupportedVersions", "context": 5})",
         kt::envelope(
             {.version = "2.3", .method = "getSupportedVersions", .error = kt::error_object(4002)}),
         nothing_called},
        {"5: apiVersion missing", R"({"method": "echo", "context": "c"})",
         kt::envelope(
             {.version = "2.3", .context = "c", .method = "echo", .error = kt::error_object(4001)}),
         nothing_called},
        {"6: apiVersion not a string", R"({"method": "echo", "apiVersion": 1, "context": "c"})",
         kt::envelope(
             {.version = "2.3", .context = "c", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
        {"7: apiVersion unreadable", R"({"method": "echo", "apiVersion": "abc", "context": "c"})",
         kt::envelope(
             {.version = "2.3", .context = "c", .method = "echo", .error = kt::error_object(2003)}),
         nothing_called},
        {"8: readable version, context not a string; the version is still matched",
         R"({"method": "echo", "apiVersion": "1.0", "context": 5})",
         kt::envelope({.version = "1.2", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
        {"9: readable version, params neither object nor array",
         R"({"method": "echo", "apiVersion": "1.0", "context": "c", "params": "x"})",
         kt::envelope(
             {.version = "1.2", .context = "c", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
        {"10: major 0 is answered under the latest version",
         R"({"method": "echo", "apiVersion": "0.7", "context": "c", "params": {}})",
         kt::envelope({.version = "2.3", .context = "c", .method = "echo", .data = "{}"}),
         passed("echo", 2, "{}")},
        {"11: a supported major is matched",
         R"({"method": "echo", "apiVersion": "1.0", "context": "c", "params": []})",
         kt::envelope({.version = "1.2", .context = "c", .method = "echo", .data = "{}"}),
         passed("echo", 1, "[]")},
        {"12: an unsupported major", R"({"method": "echo", "apiVersion": "3.0", "context": "c"})",
         kt::envelope(
             {.version = "2.3", .context = "c", .method = "echo", .error = kt::error_object(2003)}),
         nothing_called},
    };
    for (const auto &c : cases)
        check(c);
}

// Which error wins when a request has several problems: the first in the order method,
// apiVersion text, context, params, negotiation.
TEST(Validation, FirstProblemFoundIsReported) {
    // Most rows combine two problems whose codes differ, so the code in the reply names the
    // winner: "3.0" with context 5 would be 2003 for the version but must be 4002 for the context,
    // while "x" with context 5 must be 2003, since unreadable text is found first. The version is
    // a separate question: without a method, "1.0" still yields 1.2, whereas "3.0" yields 2.3. The
    // JSON number 1.0 is not read as text at all, hence 4002 under 2.3 and not a match with 1.2.
    const validation_case cases[] = {
        {"unsupported major alone", R"({"method": "echo", "apiVersion": "3.0"})",
         kt::envelope({.version = "2.3", .method = "echo", .error = kt::error_object(2003)}),
         nothing_called},
        {"unsupported major loses to a context of the wrong type",
         R"({"method": "echo", "apiVersion": "3.0", "context": 5})",
         kt::envelope({.version = "2.3", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
        {"unsupported major loses to params of the wrong type",
         R"({"method": "echo", "apiVersion": "3.0", "params": "x"})",
         kt::envelope({.version = "2.3", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
        {"an unreadable version text wins over a context of the wrong type",
         R"({"method": "echo", "apiVersion": "x", "context": 5})",
         kt::envelope({.version = "2.3", .method = "echo", .error = kt::error_object(2003)}),
         nothing_called},
        {"method missing wins over an unsupported major; 4001 echoes the latest version",
         R"({"apiVersion": "3.0"})",
         kt::envelope({.version = "2.3", .method = "unknown", .error = kt::error_object(4001)}),
         nothing_called},
        {"method missing with a supported major still echoes the matched version",
         R"({"apiVersion": "1.0"})",
         kt::envelope({.version = "1.2", .method = "unknown", .error = kt::error_object(4001)}),
         nothing_called},
        {"method of the wrong type with an unsupported major",
         R"({"method": 5, "apiVersion": "7"})",
         kt::envelope({.version = "2.3", .method = "unknown", .error = kt::error_object(4002)}),
         nothing_called},
        {"apiVersion as a JSON number", R"({"method": "echo", "apiVersion": 1.0})",
         kt::envelope({.version = "2.3", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
    };
    for (const auto &c : cases)
        check(c);
}

// How the "apiVersion" text is read: "%5u.%5u", of which only the first number counts.
TEST(Validation, VersionText) {
    // Builds a case that must get through. version is the record expected in the reply and major
    // the number expected at get_impl, so the two have to agree. The request has no params, which
    // is why passed() is left at its default "NULL".
    auto ok = [](const char *what, const std::string &text, const std::string &version,
                 uint32_t major, const kivcgi_api_version *const *versions = versions_12_23) {
        // The raw strings end just inside the quotes of the version value: the first stops after
        // its opening quote, the second starts with the closing one. The text goes in between
        // without escaping, so it must not contain a quotation mark or backslash.
        return validation_case{what, R"({"method": "echo", "apiVersion": ")" + text + R"("})",
                               kt::envelope({.version = version, .method = "echo", .data = "{}"}),
                               passed("echo", major), versions};
    };
    // Builds a case that must be refused. Text without a readable number and a number that is not
    // offered give the same code, 2003, under the latest version, so one helper serves both. The
    // list is always the default one.
    auto unsupported = [](const char *what, const std::string &text) {
        return validation_case{
            what, R"({"method": "echo", "apiVersion": ")" + text + R"("})",
            kt::envelope({.version = "2.3", .method = "echo", .error = kt::error_object(2003)}),
            nothing_called};
    };
    // Leading blanks are skipped and do not count towards the width of five, but signs and zeros
    // do. "000012" is cut to "00001", which is 1; "123456" is cut to 12345, and the 6 left over
    // merely fails to match the full stop. One number read is enough, so "1.x", "1,5" and "2abc"
    // pass, while ".5" has no first number and fails. "123456" and "-1" occur in both groups: they
    // pass only with a list that offers the converted major.
    const validation_case cases[] = {
        ok("the request's minor plays no part", "1.9", "1.2", 1),
        ok("major 0", "0", "2.3", 2),
        ok("major 0 with a minor", "0.7", "2.3", 2),
        ok("minus zero", "-0", "2.3", 2),
        ok("leading blank", " 1.5", "1.2", 1),
        ok("major alone", "1", "1.2", 1),
        ok("trailing full stop", "1.", "1.2", 1),
        ok("minor not a number", "1.x", "1.2", 1),
        ok("comma instead of full stop", "1,5", "1.2", 1),
        ok("blank before the minor", "1 .5", "1.2", 1),
        ok("plus sign", "+2", "2.3", 2),
        ok("major followed by letters", "2abc", "2.3", 2),
        ok("leading zeros within five characters", "00002.9", "2.3", 2),
        ok("five characters at most: 000012 reads as 1", "000012", "1.2", 1),
        ok("five characters at most: 123456 reads as 12345", "123456", "12345.0", 12345,
           versions_12_12345),
        ok("minus one is the largest unsigned major", "-1", "4294967295.1", 4294967295u,
           versions_12_max),
        unsupported("empty text", ""),
        unsupported("blanks only", "   "),
        unsupported("letters", "abc"),
        unsupported("no major", ".5"),
        unsupported("123456 asks for 12345, which is not offered", "123456"),
        unsupported("-1 asks for 2^32 - 1, which is not offered", "-1"),
        unsupported("3.0 is not offered", "3.0"),
    };
    for (const auto &c : cases)
        check(c);
}

// The first record of the requested major is taken; major 0 always means the latest version.
TEST(Validation, Negotiation) {
    // Each list is chosen so that a wrong rule gives a different reply. Asking for 0.1 with 0.5
    // and 1.2 on offer must give 1.2 and major 1, where plain matching would give 0.5 and major 0.
    // With only 0.5 and 0.7, the latest is 0.5, so get_impl really does receive 0. The last row
    // shows that the fallback version of an error follows the list as well: 0.5 there, not a fixed
    // number.
    const validation_case cases[] = {
        {"first record of major 1 among 1.2, 2.3, 1.7, 2.9",
         R"({"method": "echo", "apiVersion": "1.0"})",
         kt::envelope({.version = "1.2", .method = "echo", .data = "{}"}), passed("echo", 1),
         versions_12_23_17_29},
        {"first record of major 2 among 1.2, 2.3, 1.7, 2.9",
         R"({"method": "echo", "apiVersion": "2.0"})",
         kt::envelope({.version = "2.3", .method = "echo", .data = "{}"}), passed("echo", 2),
         versions_12_23_17_29},
        {"major 0 means the latest version even when 0.5 is offered",
         R"({"method": "echo", "apiVersion": "0.1"})",
         kt::envelope({.version = "1.2", .method = "echo", .data = "{}"}), passed("echo", 1),
         versions_05_12},
        {"with 0.5 and 0.7, major 0 gets the latest, the first of the greatest major",
         R"({"method": "echo", "apiVersion": "0.1"})",
         kt::envelope({.version = "0.5", .method = "echo", .data = "{}"}), passed("echo", 0),
         versions_05_07},
        {"with 0.5 and 0.7, major 1 is not offered", R"({"method": "echo", "apiVersion": "1.0"})",
         kt::envelope({.version = "0.5", .method = "echo", .error = kt::error_object(2003)}),
         nothing_called, versions_05_07},
    };
    for (const auto &c : cases)
        check(c);
}

// For "getSupportedVersions" neither "apiVersion" nor "params" is examined, and the request
// is answered under the latest version; its handler always gets NULL params.
TEST(Validation, GetSupportedVersions) {
    // The row with "1.0" carries the most weight: if the version were matched, both the reply and
    // the get_impl event would show major 1 instead of 2. The context is still checked, and 5 is
    // refused with 4002. The two names in other letter case are not in the method table, yet they
    // end in 4001 and 4002, because validation fails before a lookup takes place.
    const validation_case cases[] = {
        {"alone", R"({"method": "getSupportedVersions"})",
         kt::envelope({.version = "2.3", .method = "getSupportedVersions", .data = "{}"}),
         passed("getSupportedVersions", 2)},
        {"apiVersion 7 is not examined", R"({"method": "getSupportedVersions", "apiVersion": "7"})",
         kt::envelope({.version = "2.3", .method = "getSupportedVersions", .data = "{}"}),
         passed("getSupportedVersions", 2)},
        {"apiVersion 1.0 does not select 1.2",
         R"({"method": "getSupportedVersions", "apiVersion": "1.0"})",
         kt::envelope({.version = "2.3", .method = "getSupportedVersions", .data = "{}"}),
         passed("getSupportedVersions", 2)},
        {"apiVersion 3.0 is not refused",
         R"({"method": "getSupportedVersions", "apiVersion": "3.0"})",
         kt::envelope({.version = "2.3", .method = "getSupportedVersions", .data = "{}"}),
         passed("getSupportedVersions", 2)},
        {"apiVersion of the wrong type is not examined",
         R"({"method": "getSupportedVersions", "apiVersion": 5})",
         kt::envelope({.version = "2.3", .method = "getSupportedVersions", .data = "{}"}),
         passed("getSupportedVersions", 2)},
        {"params of the wrong type are not examined, the handler gets NULL",
         R"({"method": "getSupportedVersions", "params": "x"})",
         kt::envelope({.version = "2.3", .method = "getSupportedVersions", .data = "{}"}),
         passed("getSupportedVersions", 2)},
        {"params an object: the handler still gets NULL",
         R"({"method": "getSupportedVersions", "apiVersion": "1.0", "params": {"a": 1}})",
         kt::envelope({.version = "2.3", .method = "getSupportedVersions", .data = "{}"}),
         passed("getSupportedVersions", 2)},
        {"context of the wrong type is refused and not echoed",
         R"({"method": "getSupportedVersions", "context": 5})",
         kt::envelope(
             {.version = "2.3", .method = "getSupportedVersions", .error = kt::error_object(4002)}),
         nothing_called},
        {"a name that differs in letter case is ordinary and needs apiVersion",
         R"({"method": "getsupportedversions"})",
         kt::envelope(
             {.version = "2.3", .method = "getsupportedversions", .error = kt::error_object(4001)}),
         nothing_called},
        {"a name that differs in letter case has its params examined",
         R"({"method": "GetSupportedVersions", "apiVersion": "1.0", "params": "x"})",
         kt::envelope(
             {.version = "1.2", .method = "GetSupportedVersions", .error = kt::error_object(4002)}),
         nothing_called},
    };
    for (const auto &c : cases)
        check(c);
}

// Types and values of the members themselves.
TEST(Validation, Members) {
    // A member that is null counts as present with the wrong type, so it gives 4002, whereas a
    // missing method or apiVersion gives 4001. An empty string is a valid value: .context = ""
    // expects the key in the reply, unlike leaving .context out. Expected contexts are written in
    // their escaped JSON form, so the text with quotes and a backslash appears in the same
    // spelling on both sides. Params are compared as text, which also fixes their key order: "b"
    // stays before "a".
    const validation_case cases[] = {
        {"an empty method name passes and is looked up", R"({"method": "", "apiVersion": "1.0"})",
         kt::envelope({.version = "1.2", .method = "", .data = "{}"}), passed("", 1)},
        {"method null", R"({"method": null, "apiVersion": "1.0"})",
         kt::envelope({.version = "1.2", .method = "unknown", .error = kt::error_object(4002)}),
         nothing_called},
        {"apiVersion null", R"({"method": "echo", "apiVersion": null})",
         kt::envelope({.version = "2.3", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
        {"context null", R"({"method": "echo", "apiVersion": "1.0", "context": null})",
         kt::envelope({.version = "1.2", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
        {"params null", R"({"method": "echo", "apiVersion": "1.0", "params": null})",
         kt::envelope({.version = "1.2", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
        {"params true", R"({"method": "echo", "apiVersion": "1.0", "params": true})",
         kt::envelope({.version = "1.2", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
        {"params 1.5", R"({"method": "echo", "apiVersion": "1.0", "params": 1.5})",
         kt::envelope({.version = "1.2", .method = "echo", .error = kt::error_object(4002)}),
         nothing_called},
        {"params an empty object is handed over",
         R"({"method": "echo", "apiVersion": "1.0", "params": {}})",
         kt::envelope({.version = "1.2", .method = "echo", .data = "{}"}), passed("echo", 1, "{}")},
        {"params an empty array is handed over",
         R"({"method": "echo", "apiVersion": "1.0", "params": []})",
         kt::envelope({.version = "1.2", .method = "echo", .data = "{}"}), passed("echo", 1, "[]")},
        {"params with content are handed over as they are",
         R"({"method": "echo", "apiVersion": "1.0", "params": {"b": [1, "two"], "a": null}})",
         kt::envelope({.version = "1.2", .method = "echo", .data = "{}"}),
         passed("echo", 1, R"({"b": [1, "two"], "a": null})")},
        {"an empty context is echoed", R"({"method": "echo", "apiVersion": "1.0", "context": ""})",
         kt::envelope({.version = "1.2", .context = "", .method = "echo", .data = "{}"}),
         passed("echo", 1)},
        {"a context is echoed unchanged on failure too",
         R"({"method": "echo", "apiVersion": "9.9", "context": "a \"q\" \\ é"})",
         kt::envelope({.version = "2.3",
                       .context = R"(a \"q\" \\ é)",
                       .method = "echo",
                       .error = kt::error_object(2003)}),
         nothing_called},
        {"keys in another order, other keys ignored",
         R"({"params": [1], "extra": 5, "context": "c", "apiVersion": "2.0", "method": "echo"})",
         kt::envelope({.version = "2.3", .context = "c", .method = "echo", .data = "{}"}),
         passed("echo", 2, "[1]")},
    };
    for (const auto &c : cases)
        check(c);
}

} // namespace
