#include "pipeline.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view reply_head = "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n";
constexpr std::string_view reply_tail = "\r\n";
constexpr size_t initial_capacity = 1024;

// The reply under construction: the framing and the JSON text in one block of our own. The
// first failed append is sticky, so a serialiser that carries on after a failure can never
// produce a reply with a hole in it.
struct reply_buffer {
    cgi::g_ptr<char> data;
    size_t length = 0;
    size_t capacity = 0;
    bool failed = false;

    bool reserve(size_t extra) {
        if (extra <= capacity - length)
            return true;
        size_t wanted = capacity == 0 ? initial_capacity : capacity;
        while (wanted - length < extra) {
            if (wanted > SIZE_MAX / 2)
                return false;
            wanted *= 2;
        }
        void *grown = g_try_realloc(data.get(), wanted);
        if (grown == nullptr)
            return false;
        (void)data.release(); // g_try_realloc moved or kept the block
        data.reset(static_cast<char *>(grown));
        capacity = wanted;
        return true;
    }

    void append(const char *bytes, size_t size) {
        if (failed || !reserve(size)) {
            failed = true;
            return;
        }
        std::memcpy(data.get() + length, bytes, size);
        length += size;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
};

int append_json(const char *bytes, size_t size, void *buffer) {
    auto *reply = static_cast<reply_buffer *>(buffer);
    reply->append(bytes, size);
    return reply->failed ? -1 : 0;
}

} // namespace

namespace cgi {
extern const char bare_500_reply[] = "Status: 500 Internal Server Error\r\n\r\n";
} // namespace cgi

// Frames a response as the 200 reply. The JSON text is the form of json_dumps with
// JSON_PRESERVE_ORDER alone: one line, ", " and ": " as separators, UTF-8 unescaped.
cgi::g_ptr<char> cgi_serialise_reply(const json_t *response) noexcept {
    if (response == nullptr)
        return nullptr;
    reply_buffer reply;
    reply.append(reply_head);
    const int dumped = json_dump_callback(response, append_json, &reply, JSON_PRESERVE_ORDER);
    reply.append(reply_tail);
    reply.append("", 1); // the terminating NUL
    if (dumped != 0 || reply.failed)
        return nullptr;
    return std::move(reply.data);
}
