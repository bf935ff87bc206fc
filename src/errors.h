// The catalogue of error codes and messages: the only place that spells a message.
#pragma once

#include "ownership.h"

#include <cstdint>

namespace cgi {

enum class error_code : int32_t {
    invalid_parameter = 1000,
    no_memory = 2000,
    access_forbidden = 2001,
    request_method = 2002,
    api_version = 2003,
    method_unknown = 2004,
    invalid_json = 4000,
    missing_member = 4001,
    wrong_type = 4002,
    internal = 8000,
    generic = 8002,
};

// A new error object for a code of the catalogue, or null when it cannot be made.
json_ptr make_error(error_code code) noexcept;

} // namespace cgi
