/* The public header compiles on its own, as the first and only include. */
#include <kivcgijson.h>
