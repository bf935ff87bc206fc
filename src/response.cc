#include "pipeline.h"

#include <charconv>

namespace cgi {

version_text format_version(const kivcgi_api_version &version) noexcept {
    version_text out;
    char *end = out.text + sizeof out.text - 1;
    char *at = std::to_chars(out.text, end, version.major).ptr;
    *at++ = '.';
    at = std::to_chars(at, end, version.minor).ptr;
    *at = '\0';
    return out;
}

} // namespace cgi

using cgi::json_ptr;

// Starts a response envelope: "apiVersion", then "context" when given, then "method"
// ("unknown" when no name is given). Never returns a half-built envelope.
json_ptr cgi_create_response(const char *method, const kivcgi_api_version &version,
                             const char *context) noexcept {
    json_ptr envelope(json_object());
    if (!envelope)
        return nullptr;
    if (!cgi::set_member(envelope.get(), "apiVersion",
                         json_ptr(json_string(cgi::format_version(version).text))))
        return nullptr;
    if (context != nullptr &&
        !cgi::set_member(envelope.get(), "context", json_ptr(json_string(context))))
        return nullptr;
    if (!cgi::set_member(envelope.get(), "method",
                         json_ptr(json_string(method != nullptr ? method : "unknown"))))
        return nullptr;
    return envelope;
}
