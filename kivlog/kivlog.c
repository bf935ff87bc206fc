/* A small stand-in for the platform's logging library: GLib's default log handler is
 * replaced, once per process, by one that writes to syslog. */
#include "kivlog.h"

#include <errno.h>
#include <glib.h>
#include <syslog.h>

#define KIVLOG_EXPORT __attribute__((visibility("default")))

static int priority_of(GLogLevelFlags level) {
    if (level & G_LOG_LEVEL_ERROR)
        return LOG_ERR;
    if (level & G_LOG_LEVEL_CRITICAL)
        return LOG_CRIT;
    if (level & G_LOG_LEVEL_WARNING)
        return LOG_WARNING;
    if (level & G_LOG_LEVEL_MESSAGE)
        return LOG_NOTICE;
    if (level & G_LOG_LEVEL_INFO)
        return LOG_INFO;
    if (level & G_LOG_LEVEL_DEBUG)
        return LOG_DEBUG;
    /* User-defined levels (1 << G_LOG_LEVEL_USER_SHIFT and up) report failures of the
     * program's own, such as a request body that cannot be read. */
    return LOG_ERR;
}

static void log_to_syslog(const gchar *domain, GLogLevelFlags level, const gchar *message,
                          gpointer data) {
    (void)data;
    if (domain != NULL && *domain != '\0')
        syslog(priority_of(level), "%s: %s", domain, message ? message : "");
    else
        syslog(priority_of(level), "%s", message ? message : "");
}

KIVLOG_EXPORT void kiv_log_syslog(void) {
    static gsize installed = 0;
    if (g_once_init_enter(&installed)) {
        const gchar *name = g_get_prgname();
        if (name == NULL)
            name = program_invocation_short_name;
        /* openlog keeps the pointer; both sources stay valid for the process's lifetime. */
        openlog(name, LOG_PID, LOG_USER);
        g_log_set_default_handler(log_to_syslog, NULL);
        g_once_init_leave(&installed, 1);
    }
}
