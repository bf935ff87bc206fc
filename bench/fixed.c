/* Floor (a) of the fresh-process benchmark: a CGI program that links nothing but the C
 * library, reads the body and writes a fixed reply (the one getDeviceInfo 2.0 gets). What is
 * left is the cost of a process, exec and the pipes. */
#include <stdlib.h>
#include <unistd.h>

static const char reply[] =
    "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n"
    "{\"apiVersion\": \"2.0\", \"context\": \"bench\", \"method\": \"getDeviceInfo\", \"data\": "
    "{\"model\": \"KV-200\", \"serialNumber\": \"KV200-0042-7781\", \"firmware\": {\"version\": "
    "\"3.4.1\", \"build\": 1187}, \"interfaces\": [\"eth0\", \"wlan0\"]}}\r\n";

int main(void) {
    const char *content_length = getenv("CONTENT_LENGTH");
    long left = content_length != NULL ? atol(content_length) : 0;
    char buffer[4096];
    while (left > 0) {
        ssize_t got = read(0, buffer, left < (long)sizeof buffer ? (size_t)left : sizeof buffer);
        if (got <= 0)
            break;
        left -= got;
    }
    return write(1, reply, sizeof reply - 1) == (ssize_t)(sizeof reply - 1) ? 0 : 1;
}
