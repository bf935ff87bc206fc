// Owning types for the two kinds of memory the library handles: Jansson references and
// GLib blocks. Every value the library creates or takes over lives in one of these, so it
// is released on every path; release() marks the single place where a reference is handed
// over (a set-new or append-new call, which takes it also when it fails).
#pragma once

#include <glib.h>
#include <jansson.h>

#include <memory>

namespace cgi {

struct json_decref_deleter {
    void operator()(json_t *value) const noexcept { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_decref_deleter>;

struct g_free_deleter {
    void operator()(void *block) const noexcept { g_free(block); }
};
template <class T> using g_ptr = std::unique_ptr<T, g_free_deleter>;

// Sets `value` as member `key` of `object`; the object takes the reference either way.
inline bool set_member(json_t *object, const char *key, json_ptr value) noexcept {
    return json_object_set_new_nocheck(object, key, value.release()) == 0;
}

} // namespace cgi
