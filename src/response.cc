#include "pipeline.h"
#include "version_text.h"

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

// The one way an envelope is finished, whether with a validation error, a dispatch result or
// a top-level error: the envelope is handed back only with its last member in place.
json_ptr cgi_finish_response(json_ptr envelope, cgi::answer member, json_ptr value) noexcept {
    const char *key = member == cgi::answer::data ? "data" : "error";
    if (!cgi::set_member(envelope.get(), key, std::move(value)))
        return nullptr;
    return envelope;
}
