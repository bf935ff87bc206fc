// A CGI program in C++ whose tables are const data all the way down: const records,
// const arrays of pointers to const records, and get_impl returning a pointer to const.
// The calls compile without a single cast.
#include <kivcgijson.h>

namespace {

// "echo" answers with its params: it takes a reference of its own to the borrowed value
// and hands that reference over through the result slot.
int echo(json_t *params, json_t **result) {
    *result = json_incref(params);
    return 1;
}

const kivcgi_method_impl echo_impl = {KIVCGI_ACCESS_NONE, echo};
const kivcgi_method_impl listing_impl = {KIVCGI_ACCESS_NONE, nullptr};

const kivcgi_method_impl *get_echo(uint32_t major) {
    return major == 1 ? &echo_impl : nullptr;
}
const kivcgi_method_impl *get_listing(uint32_t) {
    return &listing_impl;
}

const kivcgi_api_version v1_0 = {1, 0};
const kivcgi_api_version v2_1 = {2, 1};
const kivcgi_api_version *const versions[] = {&v1_0, &v2_1, nullptr};

const kivcgi_method listing = {"getSupportedVersions", get_listing};
const kivcgi_method echo_method = {"echo", get_echo};
const kivcgi_method *const methods[] = {&listing, &echo_method, nullptr};

static_assert(sizeof KIVCGI_PREDEF_ERR_MSG / sizeof KIVCGI_PREDEF_ERR_MSG[0] == 6,
              "the predefined error table has six entries");

} // namespace

int main() {
    return kivcgi_handle_request(versions, methods);
}
