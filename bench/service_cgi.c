/* The benchmarks' service as a CGI program on the library: the large-body (echo)
 * measurements, and the fresh-process ones when the example program is not built. */
#include "service.h"

int main(void) {
    return kivcgi_handle_request(bench_versions, bench_methods);
}
