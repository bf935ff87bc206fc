/* kivlog.h - routes the process's GLib log messages to syslog. */
#ifndef KIVLOG_H
#define KIVLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Installs, once per process, a GLib default log handler that sends every message to
 * syslog under the program's name. A handler that the program sets for a log domain with
 * g_log_set_handler() keeps precedence. Safe to call any number of times. */
void kiv_log_syslog(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVLOG_H */
