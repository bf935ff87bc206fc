// The text form of a version, "major.minor" as unsigned decimals: what an envelope carries as
// "apiVersion" and what the version listing holds.
#pragma once

#include "kivcgijson.h"

#include <charconv>

namespace cgi {

// Formatted on the stack, so it cannot fail.
struct version_text {
    char text[24];
};

inline version_text format_version(const kivcgi_api_version &version) noexcept {
    version_text out;
    char *end = out.text + sizeof out.text - 1;
    char *at = std::to_chars(out.text, end, version.major).ptr;
    *at++ = '.';
    at = std::to_chars(at, end, version.minor).ptr;
    *at = '\0';
    return out;
}

} // namespace cgi
