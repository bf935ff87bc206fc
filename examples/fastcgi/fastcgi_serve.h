/*
 * The FastCGI main loop of the example services: one long-lived process answers request
 * after request with the same tables that the CGI form answers one request with.
 */
#ifndef KIVCGI_EXAMPLE_FASTCGI_SERVE_H
#define KIVCGI_EXAMPLE_FASTCGI_SERVE_H

#include <kivcgijson.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Accepts requests until the FastCGI server closes the connection, and answers each with
 * kivcgi_handle_request(versions, methods). Started by no FastCGI server (standard input is
 * not a listening socket), it answers the one request of its CGI environment, exactly as
 * the CGI form does. Returns the program's exit status: the result of the last call, 0
 * when no request came. */
int fastcgi_serve(const kivcgi_api_version *const *versions, const kivcgi_method *const *methods);

#ifdef __cplusplus
}
#endif

#endif
