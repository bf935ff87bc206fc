// The reference model: what one call must write, log and call, worked out from the request
// and the tables without the library. It uses the service's own get_impl functions and
// handlers (they are pure apart from their records, which are off here) and its own copy of
// validation, negotiation, dispatch and version listing (the catalogue is tests/support's).
#include "fuzz_support.h"

#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fz {
namespace {

// The first level bit that GLib leaves to applications: the shift is 8, so the value is 256,
// distinct from G_LOG_LEVEL_WARNING.
constexpr unsigned read_failure_level = 1u << G_LOG_LEVEL_USER_SHIFT;
// Lengths below this always get their buffer; the fuzz target's allocator limit lies above.
constexpr long long always_allocated = 1ll << 24;

// A code without a catalogue message leaves only "code": json_string returns null for a null text,
// and setting a null value adds no key.
json_ptr error_object(int code) {
    json_ptr error(json_object());
    json_object_set_new(error.get(), "code", json_integer(code));
    json_object_set_new(error.get(), "message", json_string(catalogue_message(code)));
    return error;
}

std::string version_text(const kivcgi_api_version &version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

// The order of insertion matters, since the dump preserves it: apiVersion, context if there is
// one, method, and then the "error" or "data" that the caller adds.
json_ptr envelope(const char *method, const kivcgi_api_version &version, const char *context) {
    json_ptr out(json_object());
    json_object_set_new(out.get(), "apiVersion", json_string(version_text(version).c_str()));
    if (context != nullptr)
        json_object_set_new(out.get(), "context", json_string(context));
    json_object_set_new(out.get(), "method", json_string(method != nullptr ? method : "unknown"));
    return out;
}

// What stays the same for all the requests of a batch. Events and logs are appended to out, so
// they pile up in the order of the requests.
struct call {
    const kivcgi_api_version *const *versions;
    const kivcgi_method *const *methods;
    const kivcgi_api_version *latest;
    uint32_t level;
    expectation &out;
};

// The built-in listing: the versions ordered by major alone, equal majors in list order.
json_ptr listing(const kivcgi_api_version *const *versions) {
    std::vector<const kivcgi_api_version *> sorted;
    for (auto at = versions; *at != nullptr; ++at)
        sorted.push_back(*at);
    // Stability keeps list order within a major: 1.0, 2.1, 1.7, 0.5, 2.0 becomes 0.5, 1.0, 1.7,
    // 2.1, 2.0.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](auto *a, auto *b) { return a->major < b->major; });
    json_ptr texts(json_array());
    for (const auto *version : sorted)
        json_array_append_new(texts.get(), json_string(version_text(*version).c_str()));
    json_ptr data(json_object());
    json_object_set_new(data.get(), "apiVersions", texts.release());
    return data;
}

// One request envelope; null means the call ends with the bare 500 reply.
json_ptr answer(const json_t *request, call &c) {
    // Only the first error counts, so the order of the checks below decides the code: a bad
    // apiVersion "x" together with a numeric context gives 2003, not 4002.
    int error = 0;
    auto raise = [&error](int code) {
        if (error == 0)
            error = code;
    };
    // json_object_get gives null for a value that is not an object, so a batch element such as 7
    // ends as 4001 with method "unknown".
    auto member = [request](const char *key) { return json_object_get(request, key); };

    const char *method = nullptr;
    bool listing_request = false;
    if (json_t *m = member("method"); m == nullptr)
        raise(4001);
    else if (!json_is_string(m))
        raise(4002);
    else {
        method = json_string_value(m);
        listing_request = std::strcmp(method, "getSupportedVersions") == 0;
    }

    unsigned requested = 0;
    // The listing needs no apiVersion, and even a malformed one is ignored.
    if (!listing_request) {
        if (json_t *v = member("apiVersion"); v == nullptr)
            raise(4001);
        else if (!json_is_string(v))
            raise(4002);
        else {
            unsigned major = 0, minor = 0;
            // One converted number is enough and the minor is never used: "2" and "2.x" both ask
            // for major 2, while "123456" is cut to 12345 after five digits.
            if (std::sscanf(json_string_value(v), "%5u.%5u", &major, &minor) < 1)
                raise(2003);
            else
                requested = major;
        }
    }

    const char *context = nullptr;
    // JSON null is a value and not a missing key, so "context": null raises 4002. A context of the
    // wrong type is also left out of the reply.
    if (json_t *ctx = member("context"); ctx != nullptr) {
        if (json_is_string(ctx))
            context = json_string_value(ctx);
        else
            raise(4002);
    }

    json_t *params = nullptr;
    // A listing request ignores its params whatever their type, so its handler gets null.
    if (error == 0 && !listing_request) {
        if (json_t *p = member("params"); p != nullptr) {
            if (json_is_object(p) || json_is_array(p))
                params = p;
            else
                raise(4002);
        }
    }

    // The latest version stands for the listing and for a requested major of 0, so "0.5" is
    // answered with the latest and not matched against the list.
    kivcgi_api_version version = *c.latest;
    if (!listing_request && requested != 0) {
        const kivcgi_api_version *matched = nullptr;
        // The first entry of the major wins whatever its minor: "1.9" against 1.0, 1.7 selects
        // 1.0.
        for (auto at = c.versions; *at != nullptr && matched == nullptr; ++at)
            if ((*at)->major == requested)
                matched = *at;
        if (matched != nullptr)
            version = *matched;
        else
            raise(2003);
    }

    // Built before the error check, so that error replies also carry the version, the context and
    // the method name.
    json_ptr out = envelope(method, version, context);
    if (error != 0) {
        json_object_set_new(out.get(), "error", error_object(error).release());
        return out;
    }

    // Dispatch.
    const kivcgi_method *entry = nullptr;
    // The method is not null here, because a missing or mistyped one has already returned as an
    // error. Entries with a null name are skipped and the first of equal names wins.
    for (auto at = c.methods; *at != nullptr && entry == nullptr; ++at)
        if ((*at)->name != nullptr && std::strcmp((*at)->name, method) == 0)
            entry = *at;
    if (entry == nullptr) {
        json_object_set_new(out.get(), "error", error_object(2004).release());
        return out;
    }
    if (entry->get_impl == nullptr) {
        json_object_set_new(out.get(), "error", error_object(8000).release());
        return out;
    }
    c.out.events.push_back(std::string("get_impl ") + name_of(entry->get_impl) + " " +
                           std::to_string(version.major));
    const kivcgi_method_impl *impl = entry->get_impl(version.major);
    if (impl == nullptr) {
        json_object_set_new(out.get(), "error", error_object(8000).release());
        return out;
    }
    // The comparison is unsigned and an equal level passes. The log prints the level as a signed
    // int, so 4294967295 appears as -1.
    if (impl->access_level > c.level) {
        c.out.logs.push_back(
            {G_LOG_LEVEL_WARNING, "method denied; req. access level: " +
                                      std::to_string(static_cast<int>(impl->access_level))});
        json_object_set_new(out.get(), "error", error_object(2001).release());
        return out;
    }

    json_t *slot = nullptr;
    int succeeded = 0;
    // A handler takes precedence over the built-in listing. Without one, only getSupportedVersions
    // can be answered; another method ends in the bare 500 reply.
    if (impl->handler != nullptr) {
        c.out.events.push_back(std::string("handler ") + name_of(impl->handler));
        succeeded = impl->handler(params, &slot);
    } else if (std::strcmp(method, "getSupportedVersions") == 0) {
        slot = listing(c.versions).release();
        succeeded = 1;
    } else {
        return nullptr;
    }
    // The reply takes over the slot's reference. Success with an empty slot gives {}, whereas
    // failure with an empty slot gives no reply object at all.
    if (succeeded) {
        json_object_set_new(out.get(), "data", slot != nullptr ? slot : json_object());
        return out;
    }
    if (slot == nullptr)
        return nullptr;
    // The handler's value goes in as it is, even when it is a plain string and not an error
    // object.
    json_object_set_new(out.get(), "error", slot);
    return out;
}

// The reply is a single object with method "unknown" and no context, because no request has been
// looked at.
void top_level(expectation &out, const kivcgi_api_version &latest, int code) {
    out.top_level_code = code;
    json_ptr response = envelope(nullptr, latest, nullptr);
    json_object_set_new(response.get(), "error", error_object(code).release());
    out.kind = reply_kind::reply_200;
    out.json = dump(response.get());
}

} // namespace

uint32_t effective_access_level() {
    const struct passwd *user = getpwuid(geteuid());
    if (user == nullptr)
        return KIVCGI_ACCESS_NONE;
    const std::string name = user->pw_name;
    // Checked before the groups, so membership in one of them does not raise this user's level.
    if (name == "anonymous")
        return KIVCGI_ACCESS_ANONYMOUS;
    const std::pair<const char *, uint32_t> groups[] = {{"admin", KIVCGI_ACCESS_ADMIN},
                                                        {"operator", KIVCGI_ACCESS_OPERATOR},
                                                        {"viewer", KIVCGI_ACCESS_VIEWER}};
    // The first group that lists the user decides, so a member of both admin and viewer gets
    // admin. Only the member list counts, not the user's primary group.
    for (const auto &[group_name, level] : groups) {
        const struct group *group = getgrnam(group_name);
        if (group == nullptr || group->gr_mem == nullptr)
            continue;
        for (char **member = group->gr_mem; *member != nullptr; ++member)
            if (name == *member)
                return level;
    }
    return KIVCGI_ACCESS_NONE;
}

expectation expect(const exchange &in, const kivcgi_api_version *const *versions,
                   const kivcgi_method *const *methods, uint32_t access_level) {
    expectation out;
    const kivcgi_api_version *latest = versions[0];
    // The list must have at least one entry. The strict comparison keeps the first of equal
    // majors: 0.5, 0.7 gives 0.5.
    for (auto at = versions; *at != nullptr; ++at)
        if ((*at)->major > latest->major)
            latest = *at;

    if (in.request_method == nullptr || std::strcmp(in.request_method, "POST") != 0) {
        top_level(out, *latest, 2002);
        return out;
    }
    out.reads_content_length = true;
    if (in.content_length == nullptr) {
        top_level(out, *latest, 8000);
        return out;
    }
    // Text without leading digits gives 0, which leads to an empty body and then to 4000 as a
    // parse failure.
    const long long length = g_ascii_strtoll(in.content_length, nullptr, 10);
    if (length < 0) {
        top_level(out, *latest, 8000);
        return out;
    }
    // The negative case is gone, so the cast keeps the value. A short body is read to its end
    // before the call fails; surplus bytes beyond the length are left unread.
    if (static_cast<unsigned long long>(length) > in.body_size) {
        out.consumed = in.body_size;
        out.buffer_may_fail = length >= always_allocated;
        out.logs.push_back({read_failure_level, "cgi_get_content: Failed to read message body"});
        top_level(out, *latest, 8000);
        return out;
    }
    out.consumed = static_cast<size_t>(length);

    const std::string text(reinterpret_cast<const char *>(in.body), out.consumed);
    json_error_t parse_error;
    // Parsing stops at the first NUL byte, so bytes after it do not matter. With flags 0 Jansson
    // accepts only an object or an array as the root.
    json_ptr tree(json_loads(text.c_str(), 0, &parse_error));
    if (!tree) {
        out.logs.push_back(
            {G_LOG_LEVEL_WARNING, std::string("Failed to parse json string: ") + parse_error.text});
        top_level(out, *latest, 4000);
        return out;
    }
    out.root_type = json_typeof(tree.get());
    out.root_size = json_is_array(tree.get()) ? json_array_size(tree.get()) : 0;

    call c{versions, methods, latest, access_level, out};
    json_ptr response;
    if (json_is_array(tree.get())) {
        response.reset(json_array());
        // A null answer drops the whole batch: if the second of three fails that way, the third is
        // never run, but the events and logs of the first two remain. An empty array gives [].
        for (size_t i = 0; i < json_array_size(tree.get()); ++i) {
            json_ptr one = answer(json_array_get(tree.get(), i), c);
            if (!one) {
                response.reset();
                break;
            }
            json_array_append_new(response.get(), one.release());
        }
    } else {
        response = answer(tree.get(), c);
    }
    // The response must stand on its own references from here on, as with echo, which takes one on
    // the params it hands back.
    tree.reset();
    if (!response) {
        out.kind = reply_kind::bare_500;
        return out;
    }
    out.kind = reply_kind::reply_200;
    out.json = dump(response.get());
    return out;
}

} // namespace fz
