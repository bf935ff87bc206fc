/* @NAME@: the service. Its tables and handlers are in service.c, which both programs
 * share; main.c is the CGI main, and the FastCGI main when built with SERVICE_FASTCGI. */
#ifndef SERVICE_H
#define SERVICE_H

/* Answers one request (kivcgi_handle_request with the service's tables): 0 when a reply
 * was written, 1 when none could be. */
int service_handle_request(void);

#endif
