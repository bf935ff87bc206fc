// The process I/O of a call bound to the fuzz input: the environment comes from the decoded
// values, standard input is the fuzz buffer handed out in short pieces, and the reply goes
// into a buffer. Also the stand-in for kiv_log_syslog (the log is captured by tests/support).
#include "io.h"

#include "fuzz_support.h"

#include <kivlog.h>

#include <glib.h>

#include <cstring>

namespace fz {

exchange io;

namespace {

// xorshift32: the piece sizes of one input are always the same.
uint32_t next_random(uint32_t &state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

} // namespace

} // namespace fz

using fz::io;

const char *cgi_io_getenv(const char *name) noexcept {
    if (io.syslog_calls == 0)
        io.getenv_before_syslog = true;
    ++io.getenv_calls;
    if (std::strcmp(name, "REQUEST_METHOD") == 0) {
        io.read_request_method = true;
        return io.request_method;
    }
    if (std::strcmp(name, "CONTENT_LENGTH") == 0) {
        io.read_content_length = true;
        return io.content_length;
    }
    return nullptr;
}

size_t cgi_io_read(char *buffer, size_t size) noexcept {
    if (io.zero_reads > 0)
        ++io.reads_after_eof;
    size_t piece = io.body_size - io.consumed;
    if (piece > size)
        piece = size;
    if (io.piece_limit > 0 && piece > 0) {
        const size_t limit = 1 + fz::next_random(io.prng) % io.piece_limit;
        if (piece > limit)
            piece = limit;
    }
    if (piece == 0) {
        ++io.zero_reads;
        return 0;
    }
    std::memcpy(buffer, io.body + io.consumed, piece);
    io.consumed += piece;
    return piece;
}

bool cgi_io_write(const char *reply) noexcept {
    ++io.write_calls;
    io.written.append(reply);
    return !io.write_fails;
}

// The platform's logging library routes GLib messages to syslog; here they are captured by
// the default handler that the fuzz target installs, and the call is only counted.
extern "C" void kiv_log_syslog(void) {
    ++io.syslog_calls;
}
