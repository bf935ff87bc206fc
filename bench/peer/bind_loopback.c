/* Preloaded into a server that binds the wildcard address: binds 127.0.0.1 instead (and ::1
 * for IPv6), so that a benchmark never listens beyond the loopback interface. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

/* Being preloaded, this definition is found ahead of the C library's, so the server's calls land
   here. */
int bind(int fd, const struct sockaddr *address, socklen_t length) {
    static int (*real_bind)(int, const struct sockaddr *, socklen_t);
    /* RTLD_NEXT finds the definition after this object; a plain lookup could return this very
       function and recurse. The result is kept for later calls. */
    if (real_bind == NULL)
        real_bind = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "bind");
    if (address != NULL && address->sa_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in loopback;
        /* The caller's address is const, so a copy is edited; port and family stay as given, and
           an explicit address passes through unchanged. */
        memcpy(&loopback, address, sizeof loopback);
        if (loopback.sin_addr.s_addr == htonl(INADDR_ANY))
            loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return real_bind(fd, (const struct sockaddr *)&loopback, sizeof loopback);
    }
    if (address != NULL && address->sa_family == AF_INET6 &&
        length >= sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 loopback;
        memcpy(&loopback, address, sizeof loopback);
        if (memcmp(&loopback.sin6_addr, &in6addr_any, sizeof in6addr_any) == 0)
            loopback.sin6_addr = in6addr_loopback;
        return real_bind(fd, (const struct sockaddr *)&loopback, sizeof loopback);
    }
    /* Other families, a null address or a too short length go on untouched. */
    return real_bind(fd, address, length);
}
