// What a client reads: the response envelope's members and their fixed order, how versions,
// texts and handler results are written as JSON text, and the framing of the 200 reply.
// Every case compares the whole reply byte for byte.
#include "expected.h"
#include "harness.h"
#include "service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const kivcgi_api_version v1_0{1, 0};
const kivcgi_api_version v2_1{2, 1};
// The default list of the cases below, ended by a null pointer. Requests for "1.0" match the first
// record; replies without a matched version carry 2.1.
const kivcgi_api_version *const versions[] = {&v1_0, &v2_1, nullptr}; // latest 2.1

// "echo" hands its params back as "data" (nothing when it has none: "data": {}).
// "store" answers the value whose JSON text its params carry under "store"; with no such
// member it succeeds without storing anything.
int store_handler(json_t *params, json_t **result) {
    // Both Jansson getters accept null and return null for a missing member, so a request without
    // "store" skips the assignment and leaves *result as it was. JSON_DECODE_ANY is needed because
    // the texts include bare values such as -42 or true, which json_loads otherwise rejects. The
    // new reference goes to the caller through *result.
    if (const char *text = json_string_value(json_object_get(params, "store")))
        *result = json_loads(text, JSON_DECODE_ANY, nullptr);
    // Success is reported in both cases, so a missing result reaches the client as "data": {} and
    // not as an error.
    return 1;
}
// The method lambdas return the addresses of these objects, so they need static storage.
const kivcgi_method_impl echo_impl{KIVCGI_ACCESS_NONE, kt::echo};
const kivcgi_method_impl store_impl{KIVCGI_ACCESS_NONE, store_handler};
// Has no handler of its own. The listing cases nevertheless expect "data" with the offered
// versions, so the answer does not come from code in this test.
const kivcgi_method_impl listing_impl{KIVCGI_ACCESS_NONE, nullptr};
// The lambda captures nothing and so converts to a plain function pointer. It ignores the major:
// the same implementation serves each version.
const kivcgi_method echo{"echo", [](uint32_t) { return &echo_impl; }};
const kivcgi_method store{"store", [](uint32_t) { return &store_impl; }};
const kivcgi_method listing{"getSupportedVersions", [](uint32_t) { return &listing_impl; }};
// Names such as "nope" and "unknown" are absent on purpose, since the cases that use them expect
// error 2004.
const kivcgi_method *const methods[] = {&echo, &store, &listing, nullptr};

struct wire_case {
    const char *what;
    std::string body;
    std::string json; // the reply's exact JSON text
    // The leading :: is needed: inside the struct, plain versions would name this member itself
    // and not the list above.
    const kivcgi_api_version *const *versions = ::versions;
};

// Compares the complete output, framing included, so a changed blank or key order in the envelope
// fails the case.
void check(const wire_case &c) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.body);
    const kt::result r = kt::run(kt::post(c.body, c.versions, methods));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.out, kt::reply_200(c.json)) << kt::printable(r.out);
    EXPECT_EQ(r.rc, std::vector<int>{0});
    EXPECT_EQ(r.live_json, 0);
}

// ---- The response envelope ----

TEST(WireFormat, ResponseKeysKeepTheirOrderWhateverTheRequestLooksLike) {
    // The expected order is apiVersion, context, method, then data or error. With "context" given
    // as "a" and later as "b", the reply must say "b". "Context" with a capital letter must not be
    // echoed. The request without apiVersion is answered under 2.1, the latest.
    const wire_case cases[] = {
        {"request keys in reverse order",
         R"({"params": [1], "context": "c", "method": "echo", "apiVersion": "1.0"})",
         R"({"apiVersion": "1.0", "context": "c", "method": "echo", "data": [1]})"},
        {"request keys in another order",
         R"({"method": "echo", "params": [1], "apiVersion": "1.0", "context": "c"})",
         R"({"apiVersion": "1.0", "context": "c", "method": "echo", "data": [1]})"},
        {"extra keys, among them \"data\" and \"error\", are ignored",
         R"({"zzz": 1, "error": "e", "method": "echo", "id": 7, "apiVersion": "1.0", "data": "d", "context": "c"})",
         R"({"apiVersion": "1.0", "context": "c", "method": "echo", "data": {}})"},
        {"keys are case-sensitive: \"Context\" is an extra key",
         R"({"Context": "c", "method": "echo", "apiVersion": "1.0"})",
         R"({"apiVersion": "1.0", "method": "echo", "data": {}})"},
        {"of duplicate keys the last counts",
         R"({"context": "a", "method": "echo", "apiVersion": "1.0", "context": "b"})",
         R"({"apiVersion": "1.0", "context": "b", "method": "echo", "data": {}})"},
        {"an error comes last as well",
         R"({"context": "c", "apiVersion": "1.0", "method": "nope"})",
         R"({"apiVersion": "1.0", "context": "c", "method": "nope", "error": )" +
             kt::error_object(2004) + "}"},
        {"a validation error echoes the context too", R"({"context": "c", "method": "echo"})",
         R"({"apiVersion": "2.1", "context": "c", "method": "echo", "error": )" +
             kt::error_object(4001) + "}"},
        {"the listing", R"({"context": "c", "method": "getSupportedVersions"})",
         R"({"apiVersion": "2.1", "context": "c", "method": "getSupportedVersions", "data": {"apiVersions": ["1.0", "2.1"]}})"},
    };
    for (const auto &c : cases)
        check(c);
}

TEST(WireFormat, ContextAndMethodMembers) {
    const wire_case cases[] = {
        {"no context: no \"context\" key at all", R"({"method": "echo", "apiVersion": "1.0"})",
         R"({"apiVersion": "1.0", "method": "echo", "data": {}})"},
        {"a number as context: no \"context\" key",
         R"({"method": "echo", "apiVersion": "1.0", "context": 5})",
         R"({"apiVersion": "1.0", "method": "echo", "error": )" + kt::error_object(4002) + "}"},
        {"null as context: no \"context\" key",
         R"({"method": "echo", "apiVersion": "1.0", "context": null})",
         R"({"apiVersion": "1.0", "method": "echo", "error": )" + kt::error_object(4002) + "}"},
        {"an empty context is echoed", R"({"method": "echo", "apiVersion": "1.0", "context": ""})",
         R"({"apiVersion": "1.0", "context": "", "method": "echo", "data": {}})"},
        {"no method: \"unknown\"", R"({"apiVersion": "1.0", "context": "c"})",
         R"({"apiVersion": "1.0", "context": "c", "method": "unknown", "error": )" +
             kt::error_object(4001) + "}"},
        {"a method that is not a string: \"unknown\"",
         R"({"method": ["echo"], "apiVersion": "1.0"})",
         R"({"apiVersion": "1.0", "method": "unknown", "error": )" + kt::error_object(4002) + "}"},
        {"a method named \"unknown\" is just a name",
         R"({"method": "unknown", "apiVersion": "1.0"})",
         R"({"apiVersion": "1.0", "method": "unknown", "error": )" + kt::error_object(2004) + "}"},
    };
    for (const auto &c : cases)
        check(c);
}

// ---- Versions as text ----

TEST(WireFormat, VersionsAreWrittenAsPlainUnsignedDecimals) {
    // These values reveal a signed conversion: written as signed 32-bit numbers, 4294967295 would
    // appear as -1 and 2147483648 as -2147483648.
    const kivcgi_api_version v0_0{0, 0}, v10_2{10, 2}, v7_0{7, 0}, vmax{4294967295u, 4294967295u},
        vhalf{2147483648u, 2147483648u};
    const kivcgi_api_version *const only_0_0[] = {&v0_0, nullptr};
    const kivcgi_api_version *const only_10_2[] = {&v10_2, nullptr};
    const kivcgi_api_version *const with_max[] = {&v7_0, &vmax, nullptr};
    // The great major stands first here and last in with_max, so position cannot explain why it is
    // the latest. A signed comparison would see it as negative and choose 7.0 in both lists.
    const kivcgi_api_version *const with_half[] = {&vhalf, &v7_0, nullptr};
    // "0010.02" selects 10.2 because its leading zeros fit within the five characters read, and
    // its minor is ignored. The request without apiVersion provokes 4001 to show the latest
    // version.
    const wire_case cases[] = {
        {"0.0 as the latest", R"({"method": "echo", "apiVersion": "0.3"})",
         R"({"apiVersion": "0.0", "method": "echo", "data": {}})", only_0_0},
        {"10.2, asked for as 10.0", R"({"method": "echo", "apiVersion": "10.0"})",
         R"({"apiVersion": "10.2", "method": "echo", "data": {}})", only_10_2},
        {"10.2, asked for with leading zeros", R"({"method": "echo", "apiVersion": "0010.02"})",
         R"({"apiVersion": "10.2", "method": "echo", "data": {}})", only_10_2},
        {"majors and minors above INT32_MAX in full", R"({"method": "getSupportedVersions"})",
         R"({"apiVersion": "4294967295.4294967295", "method": "getSupportedVersions", "data": {"apiVersions": ["7.0", "4294967295.4294967295"]}})",
         with_max},
        {"2^31 is no negative number", R"({"method": "echo"})",
         R"({"apiVersion": "2147483648.2147483648", "method": "echo", "error": )" +
             kt::error_object(4001) + "}",
         with_half},
    };
    for (const auto &c : cases)
        check(c);

    // A top-level error, made before any request is read, carries the latest version.
    struct top_case {
        const kivcgi_api_version *const *versions;
        const char *text;
    };
    // The method is changed to GET after the request has been built, which is refused with 2002.
    // No body is evaluated, so the reply has "unknown" as method and no context, and the version
    // can only come from the list.
    for (const top_case &c : {top_case{only_0_0, "0.0"}, top_case{only_10_2, "10.2"},
                              top_case{with_max, "4294967295.4294967295"},
                              top_case{with_half, "2147483648.2147483648"}}) {
        SCOPED_TRACE(c.text);
        kt::request req = kt::post("", c.versions, methods);
        req.env["REQUEST_METHOD"] = "GET";
        const kt::result r = kt::run(req);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.out, kt::reply_200(R"({"apiVersion": ")" + std::string(c.text) +
                                       R"(", "method": "unknown", "error": )" +
                                       kt::error_object(2002) + "}"))
            << kt::printable(r.out);
        EXPECT_EQ(r.live_json, 0);
    }
}

// ---- Texts ----

TEST(WireFormat, TextsAreEscapedAsJsonRequiresAndOtherwiseWrittenAsUtf8) {
    // Both texts include their own quotation marks, so they can be inserted into the surrounding
    // JSON as complete values.
    struct text_case {
        const char *what;
        std::string in;  // the JSON string as the request writes it
        std::string out; // the JSON string as the reply must write it
    };
    const text_case cases[] = {
        {"quotation mark, backslash, line feed and e acute (escaped in the request)",
         R"("q\"b\\l\ne\u00e9")", "\"q\\\"b\\\\l\\ne\xc3\xa9\""},
        {"e acute sent as UTF-8 comes back as its two bytes", "\"e\xc3\xa9\"", "\"e\xc3\xa9\""},
        {"a slash is not escaped, also when the request escaped it", R"("a/b\/c")", R"("a/b/c")"},
        {"control characters", R"("\t\r\b\f\u0001\u001f")", R"("\t\r\b\f\u0001\u001F")"},
        {"DEL needs no escape", R"("\u007f")", "\"\x7f\""},
        {"a euro sign and a character outside the BMP as UTF-8", R"("\u20ac \ud83d\ude00")",
         "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The same text is tried in three places, since each reaches the reply by its own way. As
        // a method name it is not in the table, so 2004 is expected and the name is echoed in the
        // error envelope.
        check({"as context", R"({"method": "echo", "apiVersion": "1.0", "context": )" + c.in + "}",
               R"({"apiVersion": "1.0", "context": )" + c.out +
                   R"(, "method": "echo", "data": {}})"});
        check({"as method name", R"({"apiVersion": "1.0", "method": )" + c.in + "}",
               R"({"apiVersion": "1.0", "method": )" + c.out + R"(, "error": )" +
                   kt::error_object(2004) + "}"});
        check({"inside data",
               R"({"method": "echo", "apiVersion": "1.0", "params": [)" + c.in + "]}",
               R"({"apiVersion": "1.0", "method": "echo", "data": [)" + c.out + "]}"});
    }
}

// ---- Handler results under "data" ----

TEST(WireFormat, HandlerResultsArePlacedUnderDataUnchanged) {
    // store is encoded twice: the request carries a JSON string whose content is itself JSON. "[1,
    // \"two\"]" is first decoded to the text [1, "two"], which store_handler then parses into an
    // array.
    struct data_case {
        const char *what;
        std::string store; // the JSON text the handler answers, as a JSON string; "" = none
        std::string data;
    };
    const data_case cases[] = {
        {"no result: an empty object", "", "{}"},
        {"an array", R"("[1, \"two\", [], {}]")", R"([1, "two", [], {}])"},
        {"a string", R"("\"text\"")", R"("text")"},
        {"an integer", R"("-42")", "-42"},
        {"a real number", R"("2.5")", "2.5"},
        {"true", R"("true")", "true"},
        {"null", R"("null")", "null"},
        {"an empty array", R"("[]")", "[]"},
        {"an object keeps its key order, unsorted",
         R"("{\"b\": 1, \"a\": {\"d\": [], \"c\": {}}}")", R"({"b": 1, "a": {"d": [], "c": {}}})"},
    };
    for (const auto &c : cases) {
        // An empty store sends {} as params, so the handler sets no result and {} is expected.
        // That differs from the text null, which is parsed into a real JSON value and must appear
        // as "data": null.
        const std::string params = c.store.empty() ? "{}" : R"({"store": )" + c.store + "}";
        check({c.what, R"({"method": "store", "apiVersion": "1.0", "params": )" + params + "}",
               R"({"apiVersion": "1.0", "method": "store", "data": )" + c.data + "}"});
    }
    // The request's own layout does not survive: the reply is written in the one text form.
    check(
        {"the text form: one line, \", \" and \": \", nothing inside empty brackets",
         "{\"method\":\"echo\",\r\n \"apiVersion\":\"1.0\",\n\t\"params\":{ \"b\" :[ 1 ,2,{ },[ ] "
         "],"
         "\"a\":{\"x\":null}}}",
         R"({"apiVersion": "1.0", "method": "echo", "data": {"b": [1, 2, {}, []], "a": {"x": null}}})"});
}

} // namespace
