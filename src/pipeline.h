// The stages of one call, in pipeline order. Everything here works on values handed in;
// the process I/O (environment, standard input and output) stays in the exchange stage.
#pragma once

#include "errors.h"
#include "kivcgijson.h"
#include "ownership.h"

#include <cstdint>
#include <optional>

namespace cgi {

// The caller's tables for one call, and the latest version found in them.
struct call_tables {
    const kivcgi_api_version *latest;
    const kivcgi_api_version *const *versions;
    const kivcgi_method *const *methods;
};

// "major.minor" as unsigned decimals; formatted on the stack, so it cannot fail.
struct version_text {
    char text[24];
};
version_text format_version(const kivcgi_api_version &version) noexcept;

// What validation found in one request envelope. The texts and params are borrowed from the
// request tree; `error` is the first failed check, if any.
struct request {
    const char *method = nullptr;
    bool supported_versions = false; // "method" is "getSupportedVersions", byte for byte
    kivcgi_api_version version{};    // the negotiated version
    const char *context = nullptr;
    json_t *params = nullptr;
    std::optional<error_code> error;
};

// What processing the body yields: a response to serialise, or an internal failure (the
// bare 500 reply). The response is null without failure only for an empty batch whose
// array could not be made: then nothing can be written.
struct outcome {
    json_ptr response;
    bool internal_failure = false;
};

} // namespace cgi

cgi::json_ptr cgi_create_response(const char *method, const kivcgi_api_version &version,
                                  const char *context) noexcept;
cgi::request cgi_validate_request(const json_t *request, const cgi::call_tables &tables) noexcept;
uint32_t cgi_get_access_level() noexcept;
int cgi_get_supported_versions(const kivcgi_api_version *const *versions, json_t **result) noexcept;
cgi::json_ptr cgi_dispatch(cgi::json_ptr envelope, const cgi::request &request,
                           const cgi::call_tables &tables) noexcept;

// Completes an envelope with the error object of a catalogue code; null when the object
// cannot be made or set.
cgi::json_ptr cgi_finish_with_error(cgi::json_ptr envelope, cgi::error_code code) noexcept;
// One request envelope, validated, answered and completed; null on internal failure.
cgi::json_ptr cgi_answer_envelope(const json_t *request, const cgi::call_tables &tables) noexcept;
cgi::outcome cgi_answer_batch(const json_t *requests, const cgi::call_tables &tables) noexcept;
// A top-level error: {"apiVersion": latest, "method": "unknown", "error": ...}.
cgi::outcome cgi_top_level_error(const kivcgi_api_version &latest, cgi::error_code code) noexcept;

// The complete framed 200 reply for a response, NUL-terminated; null when serialisation
// failed.
cgi::g_ptr<char> cgi_serialise_reply(const json_t *response) noexcept;
extern const char cgi_bare_500_reply[];
