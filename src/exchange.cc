#include "io.h"
#include "log.h"
#include "pipeline.h"

#include <kivlog.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

using cgi::error_code;
using cgi::g_ptr;
using cgi::json_ptr;

namespace {

// The first record with the greatest major; null for a null or empty list.
const kivcgi_api_version *latest_version(const kivcgi_api_version *const *versions) {
    if (versions == nullptr)
        return nullptr;
    const kivcgi_api_version *latest = versions[0];
    for (auto at = versions; *at != nullptr; ++at)
        if ((*at)->major > latest->major)
            latest = *at;
    return latest;
}

// Feeds the body to the parser. The text ends at its first NUL byte, as a C string does.
// Pages the parser has consumed go back to the system as it goes, so that for a large body
// the parsed tree takes the body's place in memory instead of adding to it; small bodies never
// reach the threshold.
struct body_reader {
    char *data;
    size_t length;
    size_t position = 0;
    size_t released = 0; // bytes from `data` on whose pages are given back
};

constexpr size_t release_threshold = size_t{1} << 20;

void release_consumed(body_reader &reader) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<uintptr_t>(reader.data);
    // Whole pages only, and never the one that holds the allocator's header before `data`.
    const uintptr_t start = (base + reader.released + page - 1) & ~(page - 1);
    const uintptr_t end = (base + reader.position) & ~(page - 1);
    if (end <= start || end - start < release_threshold)
        return;
    if (madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED) == 0)
        reader.released = end - base;
}

size_t feed_body(void *buffer, size_t size, void *data) {
    auto &reader = *static_cast<body_reader *>(data);
    release_consumed(reader);
    const size_t count = std::min(size, reader.length - reader.position);
    std::memcpy(buffer, reader.data + reader.position, count);
    reader.position += count;
    return count;
}

// Reads exactly `length` body bytes from standard input into a NUL-terminated buffer.
// Null when the buffer cannot be had or the input ends or fails early (then logged).
g_ptr<char> cgi_get_content(gint64 length) {
    if (static_cast<guint64>(length) >= G_MAXSIZE)
        return nullptr;
    const size_t size = static_cast<size_t>(length);
    g_ptr<char> body(static_cast<char *>(g_try_malloc(size + 1)));
    if (!body)
        return nullptr;
    for (size_t count = 0; count < size;) {
        const size_t got = cgi_io_read(body.get() + count, size - count);
        if (got == 0) {
            cgi_log_read_failure();
            return nullptr;
        }
        count += got;
    }
    body.get()[size] = '\0';
    return body;
}

// A top-level error: {"apiVersion": latest, "method": "unknown", "error": ...}. When the
// object of a client's error (2002, 4000) cannot be made, 8000 is tried in its place.
cgi::outcome top_level_error(const kivcgi_api_version &latest, error_code code) {
    json_ptr envelope = cgi_create_response(nullptr, latest, nullptr);
    if (!envelope)
        return cgi::outcome::internal_failure();
    json_ptr error = cgi::make_error(code);
    if (!error && (code == error_code::request_method || code == error_code::invalid_json))
        error = cgi::make_error(error_code::internal);
    return cgi::outcome::of_envelope(
        cgi_finish_response(std::move(envelope), cgi::answer::error, std::move(error)));
}

// The exchange: POST gate, body, parse, then the envelope or batch processing.
cgi::outcome exchange(const cgi::call_tables &tables) {
    const kivcgi_api_version &latest = *tables.latest;
    if (g_strcmp0(cgi_io_getenv("REQUEST_METHOD"), "POST") != 0)
        return top_level_error(latest, error_code::request_method);

    const char *content_length = cgi_io_getenv("CONTENT_LENGTH");
    if (content_length == nullptr)
        return top_level_error(latest, error_code::internal);
    const gint64 length = g_ascii_strtoll(content_length, nullptr, 10);
    if (length < 0)
        return top_level_error(latest, error_code::internal);

    json_ptr tree;
    {
        g_ptr<char> body = cgi_get_content(length);
        if (!body)
            return top_level_error(latest, error_code::internal);
        json_error_t error;
        body_reader reader{body.get(), std::strlen(body.get())};
        tree.reset(json_load_callback(feed_body, &reader, 0, &error));
        if (!tree) {
            cgi_log_parse_failure(error.text);
            return top_level_error(latest, error_code::invalid_json);
        }
    } // the body is freed as soon as the parse has been tried

    // The request tree is released on return, before serialisation.
    if (json_is_array(tree.get()))
        return cgi_answer_batch(tree.get(), tables);
    return cgi::outcome::of_envelope(cgi_answer_envelope(tree.get(), tables));
}

} // namespace

extern "C" int kivcgi_handle_request(const kivcgi_api_version *const *versions,
                                     const kivcgi_method *const *methods) {
    const kivcgi_api_version *latest = latest_version(versions);
    kiv_log_syslog();
    if (latest == nullptr || methods == nullptr)
        return cgi_io_write(cgi::bare_500_reply) ? 0 : 1;

    cgi::outcome result = exchange({latest, versions, methods});
    switch (result.what()) {
    case cgi::outcome::kind::internal_failure:
        return cgi_io_write(cgi::bare_500_reply) ? 0 : 1;
    case cgi::outcome::kind::nothing:
        return 1;
    case cgi::outcome::kind::response:
        break;
    }
    // The response is released as soon as it is serialised, before the reply is written.
    g_ptr<char> reply = cgi_serialise_reply(result.take_response().get());
    if (!reply)
        return 1;
    return cgi_io_write(reply.get()) ? 0 : 1;
}
