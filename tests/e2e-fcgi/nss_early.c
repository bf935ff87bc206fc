/* libkivcgi-nss-early.so - a test-only library, preloaded after nss_wrapper into a FastCGI
 * program, that makes nss_wrapper read its settings before the first request.
 *
 * nss_wrapper reads NSS_WRAPPER_PASSWD and NSS_WRAPPER_GROUP on its first use and keeps the
 * pointers that getenv() returned. In a FastCGI program the first use falls in the first
 * request, whose environment is the request's own: the FastCGI library frees it when the
 * next request is accepted, and nss_wrapper goes on reading freed memory (some requests later
 * it no longer finds its files and asks the system's databases instead). Any call into the
 * user database makes nss_wrapper read its settings; endpwent() does so without opening the
 * files, which the tests may write only once the server has started. Made here, before
 * main(), it points nss_wrapper at the process's own environment, which lives as long as
 * the process. */
#include <pwd.h>

__attribute__((constructor)) static void initialise_nss_wrapper(void) {
    endpwent();
}
