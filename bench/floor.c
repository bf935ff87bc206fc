/* The floor of the benchmarks: see floor.h. */
#include "floor.h"

#include "service.h"

#include <glib.h>
#include <grp.h>
#include <jansson.h>
#include <kivlog.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Maps the process's effective user to a level from 0 to 4. An unknown uid gives 0, "anonymous"
   gives 1 without touching the group database, and a user listed in none of the three groups gives
   0. */
static unsigned access_level(void) {
    static const struct {
        const char *name;
        unsigned level;
    } groups[] = {{"admin", 4}, {"operator", 3}, {"viewer", 2}};

    struct passwd *user = getpwuid(geteuid());
    if (user == NULL)
        return 0;
    if (strcmp(user->pw_name, "anonymous") == 0)
        return 1;
    /* The table runs from highest to lowest and the first match returns, so a user listed in both
       "admin" and "viewer" gets 4. A group that does not exist is skipped. */
    for (size_t i = 0; i < sizeof groups / sizeof groups[0]; i++) {
        struct group *group = getgrnam(groups[i].name);
        if (group == NULL)
            continue;
        for (char **member = group->gr_mem; *member != NULL; member++)
            if (strcmp(*member, user->pw_name) == 0)
                return groups[i].level;
    }
    return 0;
}

/* One reply object for one request envelope, or NULL. */
static json_t *answer(json_t *request, int lookups) {
    const char *method = json_string_value(json_object_get(request, "method"));
    const char *version = json_string_value(json_object_get(request, "apiVersion"));
    const char *context = json_string_value(json_object_get(request, "context"));
    json_t *params = json_object_get(request, "params");
    if (method == NULL)
        return NULL;
    /* Only the leading number counts: "1.3" gives 1, while "2.0", "7.1" or a missing version all
       end up as 2. */
    unsigned long major = version != NULL ? strtoul(version, NULL, 10) : 0;
    if (major != 1)
        major = 2;
    /* Looked up before the method is known, so every envelope with a method pays for it, although
       only setSettings reads the level. */
    unsigned level = lookups ? access_level() : 0;

    json_t *data;
    if (strcmp(method, "getSupportedVersions") == 0) {
        /* The version list is answered as 2.0 even when the request said "1.3". */
        major = 2;
        data = json_pack("{s:[s, s]}", "apiVersions", "1.3", "2.0");
    } else if (strcmp(method, "getDeviceInfo") == 0) {
        data = bench_device_info((unsigned)major);
    } else if (strcmp(method, "echo") == 0) {
        /* The extra reference is the one json_object_set_new takes over below; without it, freeing
           the request would free params still used by the reply. */
        data = params != NULL ? json_incref(params) : json_object();
    } else if (strcmp(method, "setSettings") == 0 && level >= 3) {
        data = params != NULL ? json_incref(params) : json_object();
    } else {
        return NULL;
    }

    json_t *reply = json_object();
    json_object_set_new(reply, "apiVersion", json_string(major == 1 ? "1.3" : "2.0"));
    if (context != NULL)
        json_object_set_new(reply, "context", json_string(context));
    json_object_set_new(reply, "method", json_string(method));
    json_object_set_new(reply, "data", data);
    return reply;
}

int floor_handle_request(int lookups) {
    kiv_log_syslog();
    const char *request_method = getenv("REQUEST_METHOD");
    const char *content_length = getenv("CONTENT_LENGTH");
    if (request_method == NULL || strcmp(request_method, "POST") != 0 || content_length == NULL)
        return 1;
    size_t length = strtoul(content_length, NULL, 10);
    char *body = g_malloc(length + 1);
    if (fread(body, 1, length, stdin) != length) {
        g_free(body);
        return 1;
    }
    body[length] = '\0';
    json_error_t error;
    json_t *request = json_loads(body, 0, &error);
    g_free(body);
    if (request == NULL)
        return 1;

    json_t *reply;
    if (json_is_array(request)) {
        reply = json_array();
        size_t index;
        json_t *element;
        json_array_foreach(request, index, element) {
            /* An element without an answer yields NULL, which Jansson refuses to append, so the
               batch reply just gets shorter. */
            json_array_append_new(reply, answer(element, lookups));
        }
    } else {
        reply = answer(request, lookups);
    }
    json_decref(request);

    /* A single request without an answer leaves reply NULL; json_dumps then returns NULL and the
       call ends with 1, nothing written. */
    char *text = json_dumps(reply, JSON_PRESERVE_ORDER);
    json_decref(reply);
    if (text == NULL)
        return 1;
    printf("Status: 200 OK\r\nContent-Type: application/json\r\n\r\n%s\r\n", text);
    fflush(stdout);
    free(text);
    return 0;
}
