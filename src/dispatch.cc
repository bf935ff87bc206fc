#include "log.h"
#include "pipeline.h"
#include "version_text.h"

#include <cstring>

using cgi::answer;
using cgi::error_code;
using cgi::json_ptr;

namespace {

const kivcgi_method *find_method(const kivcgi_method *const *methods, const char *name) {
    for (auto at = methods; *at != nullptr; ++at)
        if (g_strcmp0((*at)->name, name) == 0)
            return *at;
    return nullptr;
}

// Orders the working copy by major alone: a pass swaps a pair only when the first major is
// strictly greater, each pass ends one pair earlier, and a pass without a swap ends the sort.
// Versions of equal major keep the caller's order.
void sort_by_major(const kivcgi_api_version **versions, size_t count) {
    for (size_t end = count; end > 1; --end) {
        bool swapped = false;
        for (size_t i = 0; i + 1 < end; ++i) {
            if (versions[i]->major > versions[i + 1]->major) {
                const kivcgi_api_version *first = versions[i];
                versions[i] = versions[i + 1];
                versions[i + 1] = first;
                swapped = true;
            }
        }
        if (!swapped)
            break;
    }
}

// The built-in "getSupportedVersions": {"apiVersions": [...]} with the caller's versions
// sorted by major. Behaves like a handler: nonzero with the object in *result, or zero with
// an error object (2000) or nothing (the bare 500 reply) in *result.
int cgi_get_supported_versions(const kivcgi_api_version *const *versions,
                               json_t **result) noexcept {
    json_ptr list(json_array());
    if (!list)
        return 0;
    size_t count = 0;
    while (versions[count] != nullptr)
        ++count;
    // Validation negotiated against this list, so it holds at least one version.
    cgi::g_ptr<const kivcgi_api_version *> work(g_try_new(const kivcgi_api_version *, count));
    if (!work) {
        *result = cgi::make_error(error_code::no_memory).release();
        return 0;
    }
    std::memcpy(work.get(), versions, count * sizeof *versions);
    sort_by_major(work.get(), count);
    for (size_t i = 0; i < count; ++i)
        if (json_array_append_new(list.get(),
                                  json_string(cgi::format_version(*work.get()[i]).text)) != 0)
            return 0;
    work.reset();
    json_ptr listing(json_object());
    if (!listing || !cgi::set_member(listing.get(), "apiVersions", std::move(list)))
        return 0;
    *result = listing.release();
    return 1;
}

// The error object of a catalogue code as the envelope's answer.
json_ptr finish_with_error(json_ptr envelope, error_code code) {
    return cgi_finish_response(std::move(envelope), answer::error, cgi::make_error(code));
}

} // namespace

// Completes the envelope of a validated request: method lookup, get_impl, the access check,
// then the handler or the built-in listing. Null means the request cannot be answered.
json_ptr cgi_dispatch(json_ptr envelope, const cgi::request &request,
                      const cgi::call_tables &tables) noexcept {
    const uint32_t level = cgi_get_access_level();

    const kivcgi_method *method = find_method(tables.methods, request.method);
    if (method == nullptr)
        return finish_with_error(std::move(envelope), error_code::method_unknown);

    const kivcgi_method_impl *impl =
        method->get_impl != nullptr ? method->get_impl(request.version.major) : nullptr;
    if (impl == nullptr)
        return finish_with_error(std::move(envelope), error_code::internal);
    // The record is the caller's: read it once and keep no pointer to it.
    const uint32_t required = impl->access_level;
    const kivcgi_handler handler = impl->handler;

    if (required > level) {
        cgi_log_method_denied(required);
        return finish_with_error(std::move(envelope), error_code::access_forbidden);
    }

    json_t *slot = nullptr;
    int succeeded = 0;
    if (handler != nullptr)
        succeeded = handler(request.params, &slot);
    else if (request.supported_versions)
        succeeded = cgi_get_supported_versions(tables.versions, &slot);
    json_ptr result(slot); // the handler's reference is ours from here on

    if (succeeded) {
        if (!result)
            result.reset(json_object());
        return cgi_finish_response(std::move(envelope), answer::data, std::move(result));
    }
    // A handler that fails without an error object leaves nothing to answer with.
    return cgi_finish_response(std::move(envelope), answer::error, std::move(result));
}
