/*
 * Supplies the expected texts and the in-process observers that checks compare the library's
 * behaviour with. One catalogue backs both directions: error_json() writes errors from it, and
 * error_shape() judges errors against it. Log lines and handler calls are appended to plain global
 * vectors without a lock; nothing here empties them, so a caller clears them between runs.
 * Envelope checks run from check_response() through check_envelope() to error_shape() and stop at
 * the first violation, whose reason comes back in the shape.
 */
#include "support.h"

#include <glib.h>

#include <cstring>

namespace ks {

// ---- The catalogue ----

const catalogue_entry catalogue[11] = {
    {1000, "Invalid parameter value."},
    {2000, "Failed to allocate memory."},
    {2001, "Access forbidden."},
    {2002, "HTTP request type not supported. Only POST supported."},
    {2003, "The requested API version is not supported."},
    {2004, "Method not supported."},
    {4000, "The provided JSON input was invalid."},
    {4001, "Mandatory input parameter was not found in the input."},
    {4002, "The type of a provided JSON parameter was incorrect."},
    {8000, "Internal error, could not complete request."},
    {8002, "Generic error."},
};

// Takes a long long because codes read from JSON are 64 bits wide. Narrowed to int, 4294969300
// (2^32 + 2004) would pass for 2004.
const char *catalogue_message(long long code) {
    for (const auto &entry : catalogue)
        if (entry.code == code)
            return entry.message;
    return nullptr;
}

// An unknown code gives a text that matches no catalogue message, so a mistyped code in a test
// fails visibly. Messages are inserted without escaping, so a catalogue message must not contain
// quotes or backslashes.
std::string error_json(int code) {
    const char *message = catalogue_message(code);
    return R"({"code": )" + std::to_string(code) + R"(, "message": ")" +
           (message != nullptr ? message : "NOT IN THE CATALOGUE") + R"("})";
}

// ---- The reply ----

std::string reply_200(std::string_view json) {
    std::string out(reply_head);
    out += json;
    out += reply_tail;
    return out;
}

std::string body_of(std::string_view out) {
    // The size is tested first: on a shorter text the subtraction for the tail would wrap and
    // substr() would throw. The framing takes 50 + 2 bytes, so a reply of exactly 52 bytes is
    // complete but also yields an empty text.
    if (out.size() < reply_head.size() + reply_tail.size() ||
        out.substr(0, reply_head.size()) != reply_head ||
        out.substr(out.size() - reply_tail.size()) != reply_tail)
        return {};
    return std::string(
        out.substr(reply_head.size(), out.size() - reply_head.size() - reply_tail.size()));
}

// A line feed becomes a visible \n and a real line break, so the reply keeps its layout. Other
// bytes, backslashes included, pass unchanged, so the result cannot be converted back.
std::string printable(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n\n";
        else
            out += c;
    }
    return out;
}

std::string dump(const json_t *value) {
    if (value == nullptr)
        return "NULL";
    // Without JSON_ENCODE_ANY Jansson refuses to write a bare string or number. The dump itself
    // allocates through Jansson, so an armed fault counter counts it and can make it fail.
    char *text = json_dumps(value, JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
    std::string out = text != nullptr ? text : "<dump failed>";
    // Jansson's rule with custom allocators: its own free function releases its output.
    json_free_t free_fn = nullptr;
    // With the counting allocator installed, a plain free() would leave jansson_live one too high.
    // That allocator's free function accepts the null of a failed dump.
    json_get_alloc_funcs(nullptr, &free_fn);
    free_fn(text);
    return out;
}

// ---- The log ----

std::vector<log_line> logs;

namespace {

// GLib passes user-defined levels (1 << G_LOG_LEVEL_USER_SHIFT and up) in a GLogLevelFlags,
// beyond the range of that enumeration: loading it is not an error here.
#if defined(__clang__)
__attribute__((no_sanitize("enum")))
#endif
void capture_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
    // The mask removes the fatal and recursion flags, so a level compares equal to the bare
    // constant a test expects. A null message becomes an empty string, since std::string cannot be
    // built from null.
    logs.push_back({static_cast<unsigned>(level) & static_cast<unsigned>(G_LOG_LEVEL_MASK),
                    message != nullptr ? message : ""});
}

} // namespace

// The flags for fatal and recursive messages are part of the registered levels because GLib picks
// a handler only if it covers all the bits of a message.
void install_log_capture() {
    // The library logs with no domain. A handler of its own for that domain stays in place
    // when kiv_log_syslog() sets the default handler; the default handler takes the rest
    // until then.
    g_log_set_handler(
        nullptr,
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        capture_log, nullptr);
    g_log_set_default_handler(capture_log, nullptr);
}

// ---- The record ----

bool recording = true;
std::vector<std::string> events;

// The caller has already built the text; switching recording off saves only its storage.
void record(std::string event) {
    if (recording)
        events.push_back(std::move(event));
}

// ---- The shape of a response envelope ----

namespace {

// The members of an object, in their order.
std::vector<std::pair<std::string, const json_t *>> members_of(const json_t *object) {
    // Keys are copied but the values are borrowed, so the result must not outlive the object. The
    // cast serves the iteration macro, which only reads here. Jansson iterates in insertion order,
    // and the order checks below rely on that.
    std::vector<std::pair<std::string, const json_t *>> members;
    const char *key = nullptr;
    json_t *member = nullptr;
    json_object_foreach(const_cast<json_t *>(object), key, member)
        members.emplace_back(key, member);
    return members;
}

// Compares text, not numbers: {2, 1} matches "2.1" but not "2.01". The list must end with a null
// pointer.
bool known_version(const char *text, const kivcgi_api_version *const *versions) {
    for (auto at = versions; *at != nullptr; ++at)
        if (std::to_string((*at)->major) + "." + std::to_string((*at)->minor) == text)
            return true;
    return false;
}

bool error_shape(const json_t *error, const shape_rules &rules, shape &out) {
    auto fail = [&out](const char *reason) {
        out.ok = false;
        out.why = reason;
        return false;
    };
    // A handler's agreed string is accepted only on an exact match, and it does not count as a
    // partial error.
    if (json_is_string(error) && rules.handler_error_string != nullptr &&
        std::strcmp(json_string_value(error), rules.handler_error_string) == 0)
        return true;
    if (!json_is_object(error))
        return fail("an \"error\" that is not an object");
    const json_t *code = nullptr;
    const json_t *message = nullptr;
    std::string keys;
    for (const auto &[key, member] : members_of(error)) {
        if (key == "code")
            code = member;
        else if (key == "message")
            message = member;
        // Joining the keys lets one comparison check presence, order and extra members together:
        // the reversed order gives "message;code;" and is refused.
        keys += key + ";";
    }
    if (keys != "code;message;" && keys != "code;" && keys != "message;" &&
        !(rules.empty_error && keys.empty()))
        return fail("an error object other than {\"code\", \"message\"} or one of them");
    // Types come first because json_string_value() returns null for anything but a string, and
    // strcmp() below must not get that.
    if ((code != nullptr && !json_is_integer(code)) ||
        (message != nullptr && !json_is_string(message)))
        return fail("an error member of the wrong type");
    if (code != nullptr) {
        const long long value = json_integer_value(code);
        // Zero means that handlers have no code of their own, so a reply with code 0 is not
        // excused by it.
        const bool handlers_own =
            rules.handler_error_code != 0 && value == rules.handler_error_code;
        if (!handlers_own && catalogue_message(value) == nullptr)
            return fail("an error code outside the catalogue");
        // A handler's own code passes only without a message. Testing handlers_own first also
        // keeps strcmp() from the null that catalogue_message() gives for a code outside the
        // catalogue.
        if (message != nullptr && (handlers_own || std::strcmp(catalogue_message(value),
                                                               json_string_value(message)) != 0))
            return fail("an error message that does not belong to its code");
    } else if (message != nullptr) {
        bool known = false;
        for (const auto &entry : catalogue)
            known = known || std::strcmp(entry.message, json_string_value(message)) == 0;
        if (!known)
            return fail("an error message outside the catalogue");
    }
    // Anything short of both members is partial, including a handler's own code that stands alone.
    out.partial_error = out.partial_error || keys != "code;message;";
    return true;
}

} // namespace

shape check_envelope(const json_t *envelope, const shape_rules &rules) {
    shape out;
    auto fail = [&out](const char *reason) {
        out.ok = false;
        out.why = reason;
        return out;
    };
    if (!json_is_object(envelope))
        return fail("an envelope that is not an object");
    const auto members = members_of(envelope);
    size_t at = 0;
    // Checks the bound before it looks, so members[at] may be used wherever this returned true.
    auto next_is = [&](const char *name) {
        return at < members.size() && members[at].first == name;
    };
    if (!next_is("apiVersion") || !json_is_string(members[at].second))
        return fail("no string \"apiVersion\" first");
    if (rules.versions != nullptr &&
        !known_version(json_string_value(members[at].second), rules.versions))
        return fail("an \"apiVersion\" that is none of the supported versions");
    ++at;
    if (next_is("context")) {
        // json_is_* are macros that name their argument twice: no side effects inside them.
        const json_t *context = members[at++].second;
        if (!json_is_string(context))
            return fail("a \"context\" that is not a string");
    }
    if (!next_is("method") || !json_is_string(members[at].second))
        return fail("no string \"method\" after \"apiVersion\" and \"context\"");
    ++at;
    if (next_is("error")) {
        const json_t *error = members[at++].second;
        if (!error_shape(error, rules, out))
            return out;
    } else if (next_is("data")) {
        // The value is not examined: what a handler returns as data is its own affair.
        ++at;
    } else {
        return fail("neither \"data\" nor \"error\" after \"method\"");
    }
    // The cursor must have used up every member. With "data" followed by "error" one is left over,
    // so an envelope with both is refused.
    if (at != members.size())
        return fail("members after \"data\" or \"error\"");
    return out;
}

// A negative size means a single envelope; 0 is a real batch size and demands an empty array.
shape check_response(const json_t *response, long batch_size, const shape_rules &rules) {
    if (batch_size < 0)
        return check_envelope(response, rules);
    if (!json_is_array(response) || json_array_size(response) != static_cast<size_t>(batch_size))
        return {false, "not an array of " + std::to_string(batch_size) + " envelopes", false};
    shape out;
    for (size_t i = 0; i < json_array_size(response); ++i) {
        shape element = check_envelope(json_array_get(response, i), rules);
        if (!element.ok)
            return element;
        // One partial error marks the whole batch as partial, while a bad envelope ends the check
        // at once.
        out.partial_error = out.partial_error || element.partial_error;
    }
    return out;
}

} // namespace ks
