/*
 * settings_store.h - the device's settings and the file that keeps them, shared by the two
 * programs of the example (device_settings.c in C, device_settings.cc in C++), which thus
 * store alike and log alike. The rules are described at the top of settings_store.c.
 */
#ifndef SETTINGS_STORE_H
#define SETTINGS_STORE_H

#include <jansson.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SETTINGS_HOSTNAME_MAX 63
#define SETTINGS_LED_BRIGHTNESS_MAX 100

struct settings {
    char hostname[SETTINGS_HOSTNAME_MAX + 1];
    json_int_t led_brightness;
};

/* The name that starts the store's log lines on standard error; each program defines it. */
extern const char settings_program_name[];

/* A host name label: 1 to 63 letters, digits and hyphens, not starting or ending with one. */
int settings_valid_hostname(const char *name);

/* 0 to 100. */
int settings_valid_led_brightness(json_int_t value);

/* The settings as a new JSON object, the shape that getSettings and setSettings answer with
 * and that the settings file holds. NULL when it cannot be built. */
json_t *settings_to_json(const struct settings *settings);

/* Loads the stored settings into *settings: the factory settings when no storage is
 * configured (DEVICE_SETTINGS_FILE), when nothing is stored yet, or when the file is damaged
 * (logged as a warning). Returns 0, after logging why, only when the file exists but cannot
 * be read. */
int settings_load(struct settings *settings);

/* Loads, changes and stores the settings under the store's lock, so that no other process
 * stores in between: the host name when hostname is not NULL, the brightness when
 * led_brightness is not NULL (both already checked by the caller). Returns 1 with the
 * settings now in force in *settings, or 0, after logging which step failed, when nothing was
 * stored. */
int settings_update(const char *hostname, const json_int_t *led_brightness,
                    struct settings *settings);

#ifdef __cplusplus
}
#endif

#endif
