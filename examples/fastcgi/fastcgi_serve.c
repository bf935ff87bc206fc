/*
 * The FastCGI main loop of the example services (device-settings.fcgi and
 * device-settings-cxx.fcgi, and the test services built the same way).
 *
 * A FastCGI server (lighttpd's mod_fastcgi, or spawn-fcgi in front of nginx) starts the
 * program once, with a listening socket as its standard input, and hands it one request
 * after another. Each FCGI_Accept() rebinds standard input, standard output and the
 * environment to the next request, so the very call that serves the one request of a CGI
 * process, kivcgi_handle_request(), serves each of them. The program links
 * libkivcgijson-fcgi, whose reads and writes go through that same layer.
 *
 * The loop sits in a file of its own because fcgi_stdio.h replaces stdio (FILE, fopen,
 * fdopen, printf, ...) with macros in every file that includes it; the handlers keep the
 * ordinary C library stdio for the files they read and write themselves.
 */
#include "fastcgi_serve.h"

#include <fcgi_stdio.h>

int fastcgi_serve(const kivcgi_api_version *const *versions, const kivcgi_method *const *methods) {
    int status = 0;
    while (FCGI_Accept() >= 0) {
        status = kivcgi_handle_request(versions, methods);
        /* What a CGI program's exit status says, said per request: the FastCGI server
         * receives it in the record that ends the request. */
        FCGI_SetExitStatus(status);
    }
    return status;
}
