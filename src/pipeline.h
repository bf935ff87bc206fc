// The stages of one call of kivcgi_handle_request (exchange.cc), in pipeline order, each group
// under the file that defines it. Everything here works on values handed in; the process I/O
// (environment, standard input and output) stays in the exchange stage.
//
// Names inside the library follow one rule:
// - `cgi_` + lower case: the routines that make up the stages, the steps a reader follows
//   from kivcgi_handle_request. Those that another file calls are declared below; those called
//   only inside their own file (cgi_get_content, cgi_get_supported_versions) are defined there,
//   in its anonymous namespace.
// - `namespace cgi`: helpers and types shared between files (ownership.h, errors.h,
//   version_text.h, the types below).
// - file-local helpers and types: unprefixed, in an anonymous namespace.
// - C linkage keeps the prefix in place of a namespace: the log lines (log.h, written in C) and
//   the process I/O that each build binds at link time (io.h).
#pragma once

#include "errors.h"
#include "kivcgijson.h"
#include "ownership.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace cgi {

// The caller's tables for one call, and the latest version found in them.
struct call_tables {
    const kivcgi_api_version *latest;
    const kivcgi_api_version *const *versions;
    const kivcgi_method *const *methods;
};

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

// The member that completes a response envelope.
enum class answer { data, error };

// What processing the body yields, decided once at the top: a response to serialise, an
// internal failure (the bare 500 reply), or nothing to write at all (an empty batch whose
// response array could not be made).
class outcome {
  public:
    enum class kind { response, internal_failure, nothing };

    static outcome respond(json_ptr response) noexcept {
        return {kind::response, std::move(response)};
    }
    static outcome internal_failure() noexcept { return {kind::internal_failure, nullptr}; }
    static outcome nothing() noexcept { return {kind::nothing, nullptr}; }
    // An envelope, or the internal failure that a null envelope stands for.
    static outcome of_envelope(json_ptr envelope) noexcept {
        return envelope ? respond(std::move(envelope)) : internal_failure();
    }

    kind what() const noexcept { return what_; }
    json_ptr take_response() noexcept { return std::move(response_); }

  private:
    outcome(kind what, json_ptr response) noexcept : what_(what), response_(std::move(response)) {}
    kind what_;
    json_ptr response_;
};

} // namespace cgi

// ---- envelope.cc: one request envelope, and a batch of them ----

// One request envelope, validated, answered and completed; null on internal failure. Used by
// a single request and by every element of a batch.
cgi::json_ptr cgi_answer_envelope(const json_t *request, const cgi::call_tables &tables) noexcept;
cgi::outcome cgi_answer_batch(const json_t *requests, const cgi::call_tables &tables) noexcept;

// ---- validate.cc ----

cgi::request cgi_validate_request(const json_t *request, const cgi::call_tables &tables) noexcept;

// ---- response.cc: every response envelope starts and ends here ----

cgi::json_ptr cgi_create_response(const char *method, const kivcgi_api_version &version,
                                  const char *context) noexcept;
// Completes an envelope with its "data" or "error"; null when `value` is null or cannot be
// set (the envelope is then released).
cgi::json_ptr cgi_finish_response(cgi::json_ptr envelope, cgi::answer member,
                                  cgi::json_ptr value) noexcept;

// ---- access.cc ----

uint32_t cgi_get_access_level() noexcept;

// ---- dispatch.cc ----

cgi::json_ptr cgi_dispatch(cgi::json_ptr envelope, const cgi::request &request,
                           const cgi::call_tables &tables) noexcept;

// ---- reply.cc ----

// The complete framed 200 reply for a response, NUL-terminated; null when serialisation
// failed.
cgi::g_ptr<char> cgi_serialise_reply(const json_t *response) noexcept;
namespace cgi {
extern const char bare_500_reply[];
} // namespace cgi
