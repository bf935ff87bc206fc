// Allocation counting and failure injection. Jansson allocates through a counting allocator
// installed with json_set_alloc_funcs, which knows how many Jansson blocks are alive. The
// library's GLib try-allocations (g_try_malloc, g_try_malloc_n, g_try_realloc) bind to the
// definitions below, since the pipeline's objects are linked into this executable; GLib's
// own callers keep GLib's. While armed, allocation number N of the chosen kind fails, alone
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
#include <glib.h>

#include <cstdlib>
#include <cstring>

namespace fz {

allocation_control alloc;

namespace {

bool parsing = false; // inside the wrapped json_loads: count, never fail

bool inject(fault_target kind, long &count) {
    if (!alloc.armed)
        return false;
    ++count;
    if (alloc.target != kind || alloc.fail_at <= 0 || parsing)
        return false;
    const bool fail = alloc.persistent ? count >= alloc.fail_at : count == alloc.fail_at;
    if (fail)
        ++alloc.injected;
    return fail;
}

void *jansson_malloc(size_t size) {
    if (inject(fault_target::jansson, alloc.jansson_allocs))
        return nullptr;
    void *block = std::malloc(size);
    if (block != nullptr)
        ++alloc.jansson_live;
    return block;
}

void jansson_free(void *block) {
    if (block == nullptr)
        return;
    --alloc.jansson_live;
    std::free(block);
}

} // namespace

void install_jansson_allocator() {
    json_set_alloc_funcs(jansson_malloc, jansson_free);
}

void arm(fault_target target, bool persistent, long fail_at, bool after_parse) {
    alloc.target = target;
    alloc.persistent = persistent;
    alloc.fail_at = fail_at;
    alloc.after_parse = after_parse;
    alloc.jansson_allocs = 0;
    alloc.glib_allocs = 0;
    alloc.injected = 0;
    alloc.armed = true;
}

void disarm() {
    alloc.armed = false;
}

} // namespace fz

namespace fz {
namespace {

// Runs one parse with its allocations counted but never failed (see the top of this file).
template <class Parse> json_t *guarded_parse(Parse parse, json_error_t *error) {
    if (!alloc.armed || alloc.target != fault_target::jansson || alloc.fail_at <= 0)
        return parse();
    const long before = alloc.jansson_allocs;
    parsing = true;
    json_t *tree = parse();
    parsing = false;
    const long after = alloc.jansson_allocs;
    if (alloc.after_parse) {
        // Allocation N is the Nth of the processing after the parse.
        alloc.jansson_allocs = 0;
        return tree;
    }
    const bool hit = alloc.persistent ? alloc.fail_at <= after
                                      : alloc.fail_at > before && alloc.fail_at <= after;
    if (tree == nullptr || !hit)
        return tree;
    ++alloc.injected;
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

// GLib's try-allocators are malloc and realloc underneath (g_free is free), so these behave
// exactly like GLib's own when nothing is injected.
extern "C" {

gpointer g_try_malloc(gsize n_bytes) {
    if (fz::inject(fz::fault_target::glib, fz::alloc.glib_allocs))
        return nullptr;
    return n_bytes != 0 ? std::malloc(n_bytes) : nullptr;
}

gpointer g_try_malloc_n(gsize n_blocks, gsize n_block_bytes) {
    if (fz::inject(fz::fault_target::glib, fz::alloc.glib_allocs))
        return nullptr;
    if (n_block_bytes != 0 && n_blocks > G_MAXSIZE / n_block_bytes)
        return nullptr;
    const gsize n_bytes = n_blocks * n_block_bytes;
    return n_bytes != 0 ? std::malloc(n_bytes) : nullptr;
}

gpointer g_try_realloc(gpointer mem, gsize n_bytes) {
    if (fz::inject(fz::fault_target::glib, fz::alloc.glib_allocs))
        return nullptr; // a failed realloc leaves the block as it was
    if (n_bytes == 0) {
        std::free(mem);
        return nullptr;
    }
    return std::realloc(mem, n_bytes);
}

} // extern "C"
