/* libkivcgi-try-early.so: preloaded by kivcgi-try after nss_wrapper into a FastCGI program,
 * so that nss_wrapper reads its settings before the program's first request.
 *
 * nss_wrapper reads NSS_WRAPPER_PASSWD and NSS_WRAPPER_GROUP from the environment on its
 * first use, and keeps the pointers that getenv() gave it. In a FastCGI program the first
 * use falls in the first request, when the FastCGI library has replaced the environment
 * with the request's parameters: nss_wrapper would find no settings there and answer from
 * the machine's own databases, or keep pointers into memory that the next request frees.
 * Any call into the user database makes nss_wrapper read its settings; endpwent() does so
 * without reading the files. Made here, before main(), it points nss_wrapper at the
 * process's own environment, which lives as long as the process. */
#define _XOPEN_SOURCE 700 /* endpwent */

#include <pwd.h>

__attribute__((constructor)) static void kivcgi_try_early_nss(void) {
    endpwent();
}
