/* The main of both programs: @NAME@.cgi answers the one request of its process;
 * @NAME@.fcgi (built with SERVICE_FASTCGI defined) answers request after request of a
 * FastCGI server, and the one request of a CGI environment when no FastCGI server started
 * it. fcgi_stdio.h binds standard input, standard output and the environment to the
 * current request; it is included here only, so that service.c keeps the C library's
 * stdio for files and standard error of its own. */
#ifdef SERVICE_FASTCGI
#include <fcgi_stdio.h>
#endif

#include "service.h"

int main(void) {
#ifdef SERVICE_FASTCGI
    int status = 0;
    while (FCGI_Accept() >= 0) {
        status = service_handle_request();
        FCGI_SetExitStatus(status); /* what a CGI exit status says, per request */
    }
    return status;
#else
    return service_handle_request();
#endif
}
