// The library's log lines. They go to GLib's log with no domain; every format starts with a
// "%s" slot that receives the empty string.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Level 0x100, the first user-defined level: the body could not be read whole.
void cgi_log_read_failure(void);
// Warning: the body does not parse; `parser_message` is the parser's own text.
void cgi_log_parse_failure(const char *parser_message);
// Warning: the caller's level is below what the method requires.
void cgi_log_method_denied(uint32_t required_level);

#ifdef __cplusplus
}
#endif
