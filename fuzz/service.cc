// The service that the fuzz target offers: four version lists and four method tables that
// between them reach every branch of negotiation and dispatch. Every get_impl function and
// handler records its call (while the library's call runs) and checks the contract it is
// called under; a breach aborts.
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fz {
namespace {

// ---- Version lists ----

// Duplicates of a major, major 0, majors above INT32_MAX; the latest is 4294967295.4294967295
// (requested as "-1"), and 12345 and 99999 are the largest majors "%5u" can name.
constexpr kivcgi_api_version v1_0{1, 0}, v2_1{2, 1}, v1_7{1, 7}, v0_5{0, 5},
    vmax{4294967295u, 4294967295u}, v2_0{2, 0}, v2g{2147483648u, 1}, v99999{99999, 0},
    v12345{12345, 6}, v1_2{1, 2}, v2_3{2, 3}, v0_7{0, 7};

constexpr const kivcgi_api_version *many_versions[] = {&v1_0, &v2_1, &v1_7,   &v0_5,   &vmax,
                                                       &v2_0, &v2g,  &v99999, &v12345, nullptr};
constexpr const kivcgi_api_version *two_versions[] = {&v1_0, &v2_1, nullptr};  // latest 2.1
constexpr const kivcgi_api_version *edge_versions[] = {&v1_2, &v2_3, nullptr}; // latest 2.3
constexpr const kivcgi_api_version *zero_versions[] = {&v0_5, &v0_7, nullptr}; // latest 0.5

// ---- Handlers ----

// The contract every handler is called under: params is an object, an array or null, and
// the result slot is empty.
void check_call(const char *name, json_t *params, json_t **result) {
    if (params != nullptr && !json_is_object(params) && !json_is_array(params))
        violation("handler called with params that are neither object nor array", name);
    if (result == nullptr || *result != nullptr)
        violation("handler called with a result slot that is not empty", name);
}

#define HANDLER(fn)                                                                                \
    check_call(#fn, params, result);                                                               \
    record("handler " #fn)

// Success with params handed back (a reference of its own), or nothing when there are none.
int echo(json_t *params, json_t **result) {
    HANDLER(echo);
    if (params != nullptr)
        *result = json_incref(params);
    return 1;
}

// Success with a value of every kind of JSON, escapes and UTF-8 included.
int value(json_t *params, json_t **result) {
    HANDLER(value);
    *result = json_pack("{s:i, s:[s, f, b, n], s:s, s:{}}", "count", -7, "list",
                        "quote \" backslash \\ line\nfeed \xc3\xa9", 2.5, 1, "empty", "", "nested");
    return 1;
}

// Success with a plain string.
int plain(json_t *params, json_t **result) {
    HANDLER(plain);
    *result = json_string("");
    return 1;
}

// Success with nothing: "data" is {}.
int nothing(json_t *params, json_t **result) {
    HANDLER(nothing);
    return 1;
}

// Failure with an error object.
int fail_error(json_t *params, json_t **result) {
    HANDLER(fail_error);
    *result = kivcgi_create_error(KIVCGI_PREDEF_ERR_MSG[5].code, KIVCGI_PREDEF_ERR_MSG[5].message);
    return 0;
}

// Failure with an error object of a negative code whose message is not UTF-8: {"code": -5}.
int fail_odd(json_t *params, json_t **result) {
    HANDLER(fail_odd);
    *result = kivcgi_create_error(-5, "bad \xff text");
    return 0;
}

// Failure with what kivcgi_create_error gives for a null message: nothing, the bare 500 reply.
int fail_null_message(json_t *params, json_t **result) {
    HANDLER(fail_null_message);
    *result = kivcgi_create_error(KIVCGI_PREDEF_ERR_MSG[0].code, nullptr);
    return 0;
}

// Failure with a value that is not an error object.
int fail_value(json_t *params, json_t **result) {
    HANDLER(fail_value);
    *result = json_string("refused");
    return 0;
}

// Failure with nothing: the bare 500 reply.
int fail_nothing(json_t *params, json_t **result) {
    HANDLER(fail_nothing);
    return 0;
}

// "getSupportedVersions" with a handler of its own: params are always null for it.
int own_listing(json_t *params, json_t **result) {
    HANDLER(own_listing);
    if (params != nullptr)
        violation("a getSupportedVersions handler was given params", "own_listing");
    *result = json_pack("{s:b}", "own", 1);
    return 1;
}

#undef HANDLER

// ---- get_impl functions ----

constexpr kivcgi_method_impl builtin_listing{0, nullptr};
constexpr kivcgi_method_impl impl_echo{0, echo}, impl_value{0, value}, impl_plain{0, plain},
    impl_nothing{0, nothing}, impl_fail_error{0, fail_error}, impl_fail_odd{0, fail_odd},
    impl_fail_null_message{0, fail_null_message}, impl_fail_value{0, fail_value},
    impl_fail_nothing{0, fail_nothing}, impl_no_handler{0, nullptr},
    impl_own_listing{0, own_listing};

void record_impl(const char *name, uint32_t major) {
    record(std::string("get_impl ") + name + " " + std::to_string(major));
}

#define GET_IMPL(fn, body)                                                                         \
    const kivcgi_method_impl *fn(uint32_t major) {                                                 \
        record_impl(#fn, major);                                                                   \
        body                                                                                       \
    }

GET_IMPL(gi_listing, return &builtin_listing;)
GET_IMPL(gi_echo, return &impl_echo;)
GET_IMPL(gi_value, return &impl_value;)
GET_IMPL(gi_plain, return &impl_plain;)
GET_IMPL(gi_nothing, return &impl_nothing;)
GET_IMPL(gi_fail_error, return &impl_fail_error;)
GET_IMPL(gi_fail_odd, return &impl_fail_odd;)
GET_IMPL(gi_fail_value, return &impl_fail_value;)
GET_IMPL(gi_fail_null_message, return &impl_fail_null_message;)
GET_IMPL(gi_fail_nothing, return &impl_fail_nothing;)
GET_IMPL(gi_no_handler, return &impl_no_handler;)
// An implementation for majors 1, 12345 and 4294967295 only.
GET_IMPL(gi_some_majors,
         return major == 1 || major == 12345 || major == 4294967295u ? &impl_nothing : nullptr;)
// "getSupportedVersions" with a handler of its own, for majors 2 and up only.
GET_IMPL(gi_own_listing, return major >= 2 ? &impl_own_listing : nullptr;)
// The built-in listing for major 1 only.
GET_IMPL(gi_old_listing, return major == 1 ? &builtin_listing : nullptr;)

// Entries that lookup must never reach: a null name, and the second entry of a name.
const kivcgi_method_impl *gi_never(uint32_t major) {
    violation("get_impl of an entry that lookup must never reach", std::to_string(major));
}

// One implementation per required access level; the handler always succeeds.
template <uint32_t Level> const kivcgi_method_impl *gi_access(uint32_t major) {
    static constexpr kivcgi_method_impl impl{Level, value};
    record_impl(("gi_access" + std::to_string(Level)).c_str(), major);
    return &impl;
}

#undef GET_IMPL

// ---- Method tables ----

constexpr kivcgi_method m_listing{"getSupportedVersions", gi_listing};
constexpr kivcgi_method m_null_name{nullptr, gi_never};
constexpr kivcgi_method m_echo{"echo", gi_echo};
constexpr kivcgi_method m_value{"value", gi_value};
constexpr kivcgi_method m_plain{"plain", gi_plain};
constexpr kivcgi_method m_nothing{"nothing", gi_nothing};
constexpr kivcgi_method m_fail_error{"fail", gi_fail_error};
constexpr kivcgi_method m_fail_odd{"failOdd", gi_fail_odd};
constexpr kivcgi_method m_fail_value{"failValue", gi_fail_value};
constexpr kivcgi_method m_fail_null_message{"failNullMessage", gi_fail_null_message};
constexpr kivcgi_method m_fail_nothing{"failNothing", gi_fail_nothing};
constexpr kivcgi_method m_no_handler{"noHandler", gi_no_handler};
constexpr kivcgi_method m_no_get_impl{"noGetImpl", nullptr};
constexpr kivcgi_method m_some_majors{"someMajors", gi_some_majors};
constexpr kivcgi_method m_access0{"access0", gi_access<0>};
constexpr kivcgi_method m_access1{"access1", gi_access<1>};
constexpr kivcgi_method m_access2{"access2", gi_access<2>};
constexpr kivcgi_method m_access3{"access3", gi_access<3>};
constexpr kivcgi_method m_access4{"access4", gi_access<4>};
constexpr kivcgi_method m_access5{"access5", gi_access<5>};
constexpr kivcgi_method m_access_max{"accessMax", gi_access<4294967295u>};
constexpr kivcgi_method m_empty_name{"", gi_plain};
constexpr kivcgi_method m_echo_again{"echo", gi_never};
constexpr kivcgi_method m_listing_again{"getSupportedVersions", gi_never};
constexpr kivcgi_method m_own_listing{"getSupportedVersions", gi_own_listing};
constexpr kivcgi_method m_old_listing{"getSupportedVersions", gi_old_listing};

constexpr const kivcgi_method *full_table[] = {
    &m_null_name,   &m_listing,      &m_echo,          &m_value,
    &m_plain,       &m_nothing,      &m_fail_error,    &m_fail_odd,
    &m_fail_value,  &m_fail_nothing, &m_no_handler,    &m_no_get_impl,
    &m_some_majors, &m_access0,      &m_access1,       &m_access2,
    &m_access3,     &m_access4,      &m_access5,       &m_access_max,
    &m_empty_name,  &m_echo_again,   &m_listing_again, &m_fail_null_message,
    nullptr};
constexpr const kivcgi_method *listing_table[] = {&m_listing, nullptr};
constexpr const kivcgi_method *empty_table[] = {nullptr};
constexpr const kivcgi_method *own_listing_table[] = {&m_own_listing, &m_listing_again, &m_echo,
                                                      &m_old_listing, nullptr};

struct named_get_impl {
    const kivcgi_method_impl *(*fn)(uint32_t);
    const char *name;
};
constexpr named_get_impl get_impl_names[] = {
    {gi_listing, "gi_listing"},
    {gi_echo, "gi_echo"},
    {gi_value, "gi_value"},
    {gi_plain, "gi_plain"},
    {gi_nothing, "gi_nothing"},
    {gi_fail_error, "gi_fail_error"},
    {gi_fail_odd, "gi_fail_odd"},
    {gi_fail_value, "gi_fail_value"},
    {gi_fail_null_message, "gi_fail_null_message"},
    {gi_fail_nothing, "gi_fail_nothing"},
    {gi_no_handler, "gi_no_handler"},
    {gi_some_majors, "gi_some_majors"},
    {gi_own_listing, "gi_own_listing"},
    {gi_old_listing, "gi_old_listing"},
    {gi_never, "gi_never"},
    {gi_access<0>, "gi_access0"},
    {gi_access<1>, "gi_access1"},
    {gi_access<2>, "gi_access2"},
    {gi_access<3>, "gi_access3"},
    {gi_access<4>, "gi_access4"},
    {gi_access<5>, "gi_access5"},
    {gi_access<4294967295u>, "gi_access4294967295"},
};

struct named_handler {
    kivcgi_handler fn;
    const char *name;
};
constexpr named_handler handler_names[] = {
    {echo, "echo"},
    {value, "value"},
    {plain, "plain"},
    {nothing, "nothing"},
    {fail_error, "fail_error"},
    {fail_odd, "fail_odd"},
    {fail_value, "fail_value"},
    {fail_null_message, "fail_null_message"},
    {fail_nothing, "fail_nothing"},
    {own_listing, "own_listing"},
};

} // namespace

const kivcgi_api_version *const *const version_lists[version_list_count] = {
    many_versions, two_versions, edge_versions, zero_versions};
const kivcgi_method *const *const method_tables[method_table_count] = {
    full_table, listing_table, empty_table, own_listing_table};

const char *name_of(const kivcgi_method_impl *(*get_impl)(uint32_t)) {
    for (const auto &entry : get_impl_names)
        if (entry.fn == get_impl)
            return entry.name;
    violation("a get_impl function without a name", "");
}

const char *name_of(kivcgi_handler handler) {
    for (const auto &entry : handler_names)
        if (entry.fn == handler)
            return entry.name;
    violation("a handler without a name", "");
}

} // namespace fz
