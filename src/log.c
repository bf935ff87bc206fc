/* The log lines, in C: the user-defined level 1 << G_LOG_LEVEL_USER_SHIFT lies outside the
 * values of the GLogLevelFlags enumeration, which C allows and C++ does not. */
#include "log.h"

#include <glib.h>

void cgi_log_read_failure(void) {
    g_log(NULL, 1 << G_LOG_LEVEL_USER_SHIFT, "%scgi_get_content: Failed to read message body", "");
}

void cgi_log_parse_failure(const char *parser_message) {
    g_log(NULL, G_LOG_LEVEL_WARNING, "%sFailed to parse json string: %s", "", parser_message);
}

void cgi_log_method_denied(uint32_t required_level) {
    g_log(NULL, G_LOG_LEVEL_WARNING, "%smethod denied; req. access level: %d", "",
          (int)required_level);
}
