/*
 * Builds JSON error objects and the exported table of predefined errors from one catalogue of
 * codes and messages. make_error looks up a code's message and passes both to kivcgi_create_error,
 * which also accepts codes and messages from outside the catalogue.
 */
#include "errors.h"

#include "kivcgijson.h"

#include <array>

namespace cgi {
namespace {

struct catalogue_entry {
    error_code code;
    const char *message;
};

// The size is deduced, so a new enumerator needs just an entry here, at any position, since lookup
// goes by code.
constexpr std::array catalogue{
    catalogue_entry{error_code::invalid_parameter, "Invalid parameter value."},
    catalogue_entry{error_code::no_memory, "Failed to allocate memory."},
    catalogue_entry{error_code::access_forbidden, "Access forbidden."},
    catalogue_entry{error_code::request_method,
                    "HTTP request type not supported. Only POST supported."},
    catalogue_entry{error_code::api_version, "The requested API version is not supported."},
    catalogue_entry{error_code::method_unknown, "Method not supported."},
    catalogue_entry{error_code::invalid_json, "The provided JSON input was invalid."},
    catalogue_entry{error_code::missing_member,
                    "Mandatory input parameter was not found in the input."},
    catalogue_entry{error_code::wrong_type, "The type of a provided JSON parameter was incorrect."},
    catalogue_entry{error_code::internal, "Internal error, could not complete request."},
    catalogue_entry{error_code::generic, "Generic error."},
};

constexpr const char *message_of(error_code code) {
    for (const auto &entry : catalogue)
        if (entry.code == code)
            return entry.message;
    // For a code without an entry, the null makes kivcgi_create_error, and so make_error, return
    // null.
    return nullptr;
}

constexpr kivcgi_predef_error predefined(error_code code) {
    return {static_cast<int32_t>(code), message_of(code)};
}

} // namespace

json_ptr make_error(error_code code) noexcept {
    return json_ptr(kivcgi_create_error(static_cast<int>(code), message_of(code)));
}

} // namespace cgi

extern "C" {

// Filled at compile time through message_of. Programs may index it, so the order is fixed here
// independently of the catalogue: index 2 holds 4001, the catalogue's eighth entry.
constinit const kivcgi_predef_error KIVCGI_PREDEF_ERR_MSG[6] = {
    cgi::predefined(cgi::error_code::invalid_parameter),
    cgi::predefined(cgi::error_code::no_memory),
    cgi::predefined(cgi::error_code::missing_member),
    cgi::predefined(cgi::error_code::wrong_type),
    cgi::predefined(cgi::error_code::internal),
    cgi::predefined(cgi::error_code::generic),
};

json_t *kivcgi_create_error(int code, const char *message) {
    if (message == nullptr)
        return nullptr;
    cgi::json_ptr error(json_object());
    if (!error)
        return nullptr;
    // A member that cannot be made or inserted is left out; the object is still returned.
    json_object_set_new(error.get(), "code", json_integer(code));
    // json_string gives null for invalid UTF-8, which json_object_set_new rejects; it takes over a
    // non-null value even on failure, so nothing leaks.
    json_object_set_new(error.get(), "message", json_string(message));
    return error.release();
}

} // extern "C"
