#include "pipeline.h"

#include <cstdio>

namespace {

constexpr const char supported_versions_method[] = "getSupportedVersions";

// Reads the major number of a version text ("%5u.%5u"). The text is readable when at least
// the major converts; what follows it never matters.
bool read_major(const char *text, uint32_t &major) {
    unsigned int first = 0;
    unsigned int second = 0;
    if (std::sscanf(text, "%5u.%5u", &first, &second) < 1)
        return false;
    major = first;
    return true;
}

const kivcgi_api_version *find_major(const kivcgi_api_version *const *versions, uint32_t major) {
    for (auto at = versions; *at != nullptr; ++at)
        if ((*at)->major == major)
            return *at;
    return nullptr;
}

} // namespace

// Checks the members of one request envelope in their fixed order and negotiates its
// version. Only the first failed check is kept; the later ones still run as far as they are
// needed to find the method name, the context and the version that the envelope echoes.
cgi::request cgi_validate_request(const json_t *request, const cgi::call_tables &tables) noexcept {
    using cgi::error_code;
    cgi::request out;
    auto raise = [&out](error_code code) {
        if (!out.error)
            out.error = code;
    };
    // json_object_get finds nothing in a value that is not an object.
    auto member = [request](const char *key) { return json_object_get(request, key); };

    if (const json_t *method = member("method"); method == nullptr) {
        raise(error_code::missing_member);
    } else if (!json_is_string(method)) {
        raise(error_code::wrong_type);
    } else {
        out.method = json_string_value(method);
        out.supported_versions = g_strcmp0(out.method, supported_versions_method) == 0;
    }

    uint32_t requested_major = 0;
    if (!out.supported_versions) {
        if (const json_t *version = member("apiVersion"); version == nullptr)
            raise(error_code::missing_member);
        else if (!json_is_string(version))
            raise(error_code::wrong_type);
        else if (!read_major(json_string_value(version), requested_major))
            raise(error_code::api_version);
    }

    if (const json_t *context = member("context"); context != nullptr) {
        if (json_is_string(context))
            out.context = json_string_value(context);
        else
            raise(error_code::wrong_type);
    }

    if (!out.error && !out.supported_versions) {
        if (json_t *params = json_object_get(request, "params"); params != nullptr) {
            if (json_is_object(params) || json_is_array(params))
                out.params = params;
            else
                raise(error_code::wrong_type);
        }
    }

    // Negotiation runs for every request: the envelope carries its version in every case.
    out.version = *tables.latest;
    if (!out.supported_versions && requested_major != 0) {
        if (const kivcgi_api_version *matched = find_major(tables.versions, requested_major))
            out.version = *matched;
        else
            raise(error_code::api_version);
    }
    return out;
}
