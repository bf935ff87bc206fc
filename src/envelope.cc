#include "pipeline.h"

using cgi::json_ptr;

// The per-envelope procedure, shared by a single request and every element of a batch:
// validate, start the response envelope, then finish it with the validation error or
// dispatch.
json_ptr cgi_answer_envelope(const json_t *request, const cgi::call_tables &tables) noexcept {
    const cgi::request checked = cgi_validate_request(request, tables);
    json_ptr envelope = cgi_create_response(checked.method, checked.version, checked.context);
    if (!envelope)
        return nullptr;
    if (checked.error)
        return cgi_finish_response(std::move(envelope), cgi::answer::error,
                                   cgi::make_error(*checked.error));
    return cgi_dispatch(std::move(envelope), checked, tables);
}

// A batch: one envelope per element, in element order. The first internal failure drops
// everything collected so far and ends the batch; later elements are never looked at.
cgi::outcome cgi_answer_batch(const json_t *requests, const cgi::call_tables &tables) noexcept {
    const size_t count = json_array_size(requests);
    // A null array is not tested here: the first append then fails. An empty batch without
    // its array has nothing to write.
    json_ptr responses(json_array());
    for (size_t index = 0; index < count; ++index) {
        json_ptr envelope = cgi_answer_envelope(json_array_get(requests, index), tables);
        if (!envelope || json_array_append_new(responses.get(), envelope.release()) != 0)
            return cgi::outcome::internal_failure();
    }
    if (!responses)
        return cgi::outcome::nothing();
    return cgi::outcome::respond(std::move(responses));
}
