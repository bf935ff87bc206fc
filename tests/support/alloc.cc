// The counting allocators. Jansson allocates through the functions installed with
// json_set_alloc_funcs; the library's GLib try-allocations reach the definitions at the end of
// this file, which stand in front of GLib's (GLib's own callers keep GLib's).
#include "support.h"

#include <dlfcn.h>
#include <glib.h>

#include <cstdlib>

namespace ks {

fault_counter jansson_faults;
fault_counter glib_faults;
long jansson_live = 0;

namespace {

void *counting_malloc(size_t size) {
    if (jansson_faults.next())
        return nullptr;
    void *block = std::malloc(size);
    if (block != nullptr)
        ++jansson_live;
    return block;
}

void counting_free(void *block) {
    if (block != nullptr) {
        --jansson_live;
        std::free(block);
    }
}

template <class F> F real_function(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

void install_jansson_allocator() {
    json_set_alloc_funcs(counting_malloc, counting_free);
}

} // namespace ks

extern "C" gpointer g_try_malloc(gsize size) {
    static auto real = ks::real_function<gpointer (*)(gsize)>("g_try_malloc");
    return ks::glib_faults.next() ? nullptr : real(size);
}

extern "C" gpointer g_try_malloc_n(gsize count, gsize size) {
    static auto real = ks::real_function<gpointer (*)(gsize, gsize)>("g_try_malloc_n");
    return ks::glib_faults.next() ? nullptr : real(count, size);
}

extern "C" gpointer g_try_realloc(gpointer block, gsize size) {
    static auto real = ks::real_function<gpointer (*)(gpointer, gsize)>("g_try_realloc");
    return ks::glib_faults.next() ? nullptr : real(block, size);
}
