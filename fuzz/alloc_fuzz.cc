// Allocation counting and failure injection. Jansson allocates through a counting allocator
// installed with json_set_alloc_funcs, which knows how many Jansson blocks are alive. The
// library's GLib try-allocations (g_try_malloc, g_try_malloc_n, g_try_realloc) bind to the
// definitions below, since the pipeline's objects are linked into this executable; GLib's
// own callers keep GLib's. While armed, allocation number N of the chosen kind fails, alone
// (transient) or with every one after it (persistent).
#include "fuzz_support.h"

#include <glib.h>

#include <cstdlib>

namespace fz {

allocation_control alloc;

namespace {

bool inject(fault_target kind, long &count) {
    if (!alloc.armed)
        return false;
    ++count;
    if (alloc.target != kind || alloc.fail_at <= 0)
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

void install_jansson_allocator() { json_set_alloc_funcs(jansson_malloc, jansson_free); }

void arm(fault_target target, bool persistent, long fail_at) {
    alloc.target = target;
    alloc.persistent = persistent;
    alloc.fail_at = fail_at;
    alloc.jansson_allocs = 0;
    alloc.glib_allocs = 0;
    alloc.injected = 0;
    alloc.armed = true;
}

void disarm() { alloc.armed = false; }

} // namespace fz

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
