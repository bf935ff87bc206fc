/* Floor (b) of the fresh-process benchmark: the same API done by hand with Jansson, GLib and
 * libkivlog (floor.c), the work any CGI program of this API has to do. */
#include "floor.h"

int main(void) {
    return floor_handle_request(1);
}
