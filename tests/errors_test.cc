// The error objects: kivcgi_create_error (called here directly, it touches nothing but its
// arguments), the predefined table KIVCGI_PREDEF_ERR_MSG, and a handler that answers with an
// entry of that table.
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- kivcgi_create_error ----

// Owns what kivcgi_create_error returned, so a failing expectation leaks nothing.
struct owned {
    json_t *value;
    explicit owned(json_t *v) : value(v) {}
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
    ~owned() { json_decref(value); }
};

TEST(CreateError, NullMessageGivesNull) {
    EXPECT_EQ(kivcgi_create_error(2004, nullptr), nullptr);
    EXPECT_EQ(kivcgi_create_error(0, nullptr), nullptr);
}

TEST(CreateError, ObjectOfCodeThenMessage) {
    struct error_case {
        const char *what;
        int code;
        const char *message;
        const char *json;
    };
    const error_case cases[] = {
        {"code first, message second", 2004, "Method not supported.",
         R"({"code": 2004, "message": "Method not supported."})"},
        {"a negative code stays negative", -17, "Below zero.",
         R"({"code": -17, "message": "Below zero."})"},
        {"the smallest int", INT_MIN, "min", R"({"code": -2147483648, "message": "min"})"},
        {"the largest int", INT_MAX, "max", R"({"code": 2147483647, "message": "max"})"},
        {"code 0 and an empty message", 0, "", R"({"code": 0, "message": ""})"},
        {"the message is copied as UTF-8 and escaped as JSON requires", 1, "\"\\\n\xc3\xa9/",
         "{\"code\": 1, \"message\": \"\\\"\\\\\\n\xc3\xa9/\"}"},
        {"a message that is not UTF-8: the code alone", 4000, "bad \xff byte", R"({"code": 4000})"},
        {"a truncated UTF-8 sequence: the code alone", -1, "cut \xc3", R"({"code": -1})"},
        {"an overlong encoding: the code alone", 7, "\xc0\xaf", R"({"code": 7})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        owned error(kivcgi_create_error(c.code, c.message));
        ASSERT_NE(error.value, nullptr);
        EXPECT_TRUE(json_is_object(error.value));
        EXPECT_EQ(kt::dump(error.value), c.json);
        // The caller holds the one and only reference.
        EXPECT_EQ(error.value->refcount, 1u);
    }
}

TEST(CreateError, EachCallMakesANewObject) {
    owned first(kivcgi_create_error(8002, "Generic error."));
    owned second(kivcgi_create_error(8002, "Generic error."));
    ASSERT_NE(first.value, nullptr);
    ASSERT_NE(second.value, nullptr);
    EXPECT_NE(first.value, second.value);
    // The message is a copy: changing the caller's text afterwards changes nothing.
    char text[] = "mutable";
    owned third(kivcgi_create_error(1, text));
    text[0] = 'M';
    EXPECT_EQ(kt::dump(third.value), R"({"code": 1, "message": "mutable"})");
}

// A member that cannot be made is left out; an object that cannot be made gives NULL. Every
// Jansson allocation of the call is failed in turn.
TEST(CreateError, AllocationFailures) {
    const std::set<std::string> allowed = {
        "NULL",
        R"({"code": 2004, "message": "Method not supported."})",
        R"({"code": 2004})",
        R"({"message": "Method not supported."})",
        "{}",
    };
    // The allocator of the support library, installed around each call in this process.
    std::set<std::string> seen[2];
    kt::sweep_steps([&](const kt::sweep_step &step) -> long {
        const bool transient = step.mode == kt::fail_mode::transient;
        ks::jansson_live = 0;
        ks::install_jansson_allocator();
        ks::jansson_faults.arm(step.at, !transient);
        json_t *error = kivcgi_create_error(2004, "Method not supported.");
        const long injected = ks::jansson_faults.injected;
        ks::jansson_faults.fail_at = 0; // counting goes on, failing stops
        const std::string text = kt::dump(error);
        json_decref(error);
        ks::jansson_faults.disarm();
        json_set_alloc_funcs(std::malloc, std::free);
        EXPECT_EQ(ks::jansson_live, 0);
        EXPECT_TRUE(allowed.count(text)) << text;
        seen[transient ? 0 : 1].insert(text);
        if (injected == 0) {
            EXPECT_EQ(text, kt::error_object(2004));
        }
        return injected;
    });
    for (const auto &modes : seen)
        EXPECT_TRUE(modes.count("NULL")) << "the object itself never failed";
    EXPECT_TRUE(seen[0].count(R"({"code": 2004})")) << "the message never failed alone";
    EXPECT_TRUE(seen[0].count(R"({"message": "Method not supported."})"))
        << "the code never failed alone";
}

// ---- KIVCGI_PREDEF_ERR_MSG ----

// The codes of the table, in order; their messages are the catalogue's.
const int predefined_codes[] = {1000, 2000, 4001, 4002, 8000, 8002};

TEST(PredefinedErrors, ExactlySixEntriesInOrder) {
    static_assert(std::size(KIVCGI_PREDEF_ERR_MSG) == 6);
    static_assert(sizeof KIVCGI_PREDEF_ERR_MSG == 6 * sizeof(kivcgi_predef_error));
    for (size_t i = 0; i < std::size(predefined_codes); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(KIVCGI_PREDEF_ERR_MSG[i].code, predefined_codes[i]);
        ASSERT_NE(KIVCGI_PREDEF_ERR_MSG[i].message, nullptr);
        EXPECT_STREQ(KIVCGI_PREDEF_ERR_MSG[i].message, ks::catalogue_message(predefined_codes[i]));
    }
}

// A handler fails with the entry its params name, made through kivcgi_create_error.
int predef_handler(json_t *params, json_t **result) {
    const auto index = static_cast<size_t>(json_integer_value(json_object_get(params, "entry")));
    kt::record("handler entry " + std::to_string(index));
    *result = kivcgi_create_error(KIVCGI_PREDEF_ERR_MSG[index].code,
                                  KIVCGI_PREDEF_ERR_MSG[index].message);
    return 0;
}
const kivcgi_method_impl predef_impl{KIVCGI_ACCESS_NONE, predef_handler};
const kivcgi_method fails{"fails", [](uint32_t) { return &predef_impl; }};
const kivcgi_method *const methods[] = {&fails, nullptr};
const kivcgi_api_version v1_0{1, 0};
const kivcgi_api_version *const versions[] = {&v1_0, nullptr};

TEST(PredefinedErrors, AHandlerFailingWithAnEntryAnswersExactlyThatError) {
    for (size_t i = 0; i < std::size(predefined_codes); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const kt::result r =
            kt::run(kt::post(R"({"method": "fails", "apiVersion": "1.0", "params": {"entry": )" +
                                 std::to_string(i) + "}}",
                             versions, methods));
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.out, kt::reply_200(R"({"apiVersion": "1.0", "method": "fails", "error": )" +
                                       kt::error_object(predefined_codes[i]) + "}"))
            << kt::printable(r.out);
        EXPECT_EQ(r.rc, std::vector<int>{0});
        EXPECT_EQ(r.events, std::vector<std::string>{"handler entry " + std::to_string(i)});
        EXPECT_TRUE(r.logs.empty());
        EXPECT_EQ(r.live_json, 0);
    }
}

} // namespace
