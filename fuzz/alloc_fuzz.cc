// Allocation failure for the fuzz target. The counting allocators are the support library's
// (tests/support/alloc.cc): Jansson's through json_set_alloc_funcs, the library's GLib
// try-allocations through definitions that the pipeline's objects, linked into this
// executable, bind to. While armed, allocation number N of the chosen kind fails, alone
// (transient) or with every one after it (persistent).
//
// Inside the parse (json_loads, json_load_callback) no allocation is failed for real:
// Debian's Jansson is built with assertions, and a failed growth of the lexer's token buffer can
// end the process in an assertion (lex_unget_unsave: c == d), e.g. for a number token of 16
// characters or more. That is Jansson's, not the library's. The parse is therefore wrapped: the
// parse runs with its allocations counted but never failed, and when allocation N falls inside it,
// the wrapper releases the tree and fails the parse as Jansson does when memory runs out (NULL, an
// empty error text). The library's handling of a failed parse is what is explored. Optionally the
// count starts only after the parse, so that N reaches the processing stages directly.
#include "fuzz_support.h"

#include <dlfcn.h>

#include <cstring>

namespace fz {

allocation_control alloc;

void arm(fault_target target, bool persistent, long fail_at, bool after_parse) {
    alloc.target = target;
    alloc.after_parse = after_parse;
    alloc.parse_injected = 0;
    ks::jansson_faults.arm(target == fault_target::jansson ? fail_at : 0, persistent);
    ks::glib_faults.arm(target == fault_target::glib ? fail_at : 0, persistent);
}

void disarm() {
    ks::jansson_faults.disarm();
    ks::glib_faults.disarm();
}

namespace {

// Runs one parse with its allocations counted but never failed (see the top of this file).
template <class Parse> json_t *guarded_parse(Parse parse, json_error_t *error) {
    ks::fault_counter &faults = ks::jansson_faults;
    if (!faults.armed || faults.fail_at <= 0)
        return parse();
    const long before = faults.allocs;
    faults.paused = true;
    json_t *tree = parse();
    faults.paused = false;
    const long after = faults.allocs;
    if (alloc.after_parse) {
        // Allocation N is the Nth of the processing after the parse.
        faults.allocs = 0;
        return tree;
    }
    const bool hit = faults.persistent ? faults.fail_at <= after
                                       : faults.fail_at > before && faults.fail_at <= after;
    if (tree == nullptr || !hit)
        return tree;
    ++alloc.parse_injected;
    json_decref(tree);
    if (error != nullptr) {
        error->line = -1;
        error->column = -1;
        error->position = 0;
        std::strcpy(error->source, "<callback>");
        error->text[0] = '\0';
    }
    return nullptr;
}

template <class F> F real_jansson(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace
} // namespace fz

extern "C" json_t *json_loads(const char *input, size_t flags, json_error_t *error) {
    using loads = json_t *(*)(const char *, size_t, json_error_t *);
    static const loads real = fz::real_jansson<loads>("json_loads");
    return fz::guarded_parse([&] { return real(input, flags, error); }, error);
}

extern "C" json_t *json_load_callback(json_load_callback_t callback, void *data, size_t flags,
                                      json_error_t *error) {
    using load = json_t *(*)(json_load_callback_t, void *, size_t, json_error_t *);
    static const load real = fz::real_jansson<load>("json_load_callback");
    return fz::guarded_parse([&] { return real(callback, data, flags, error); }, error);
}
