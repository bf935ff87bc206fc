// The recording service of the tests: handlers and get_impl functions that record what they
// were called with (kt::record, in result::events), to build a test's tables from.
//
//   "get_impl NAME MAJOR"   a get_impl function was called with MAJOR
//   "handler NAME PARAMS"   a handler was called with PARAMS (their JSON text, "NULL" for none)
//
// NAME is a template argument: a constexpr char array of the test file.
#pragma once

#include "harness.h"

#include <string>

namespace kt {

inline void record_handler(const char *name, const json_t *params) {
    record(std::string("handler ") + name + " " + dump(params));
}

// Answers with its params as "data" ("data": {} without params) and records nothing: for
// inputs too large to record, and for sweeps where the record's own allocations would count.
inline int echo(json_t *params, json_t **result) {
    if (params != nullptr)
        *result = json_incref(params);
    return 1;
}

// Answers with its params as "data" ("data": {} without params).
template <const char *Name> int recording_echo(json_t *params, json_t **result) {
    record_handler(Name, params);
    if (params != nullptr)
        *result = json_incref(params);
    return 1;
}

// Succeeds without a result: "data": {}.
template <const char *Name> int recording_success(json_t *params, json_t **) {
    record_handler(Name, params);
    return 1;
}

// Fails with the error object 1000.
template <const char *Name> int recording_refusal(json_t *params, json_t **result) {
    record_handler(Name, params);
    *result = kivcgi_create_error(1000, ks::catalogue_message(1000));
    return 0;
}

// Fails without an error object: the request cannot be answered (the bare 500 reply).
template <const char *Name> int recording_failure(json_t *params, json_t **) {
    record_handler(Name, params);
    return 0;
}

// For every major, an implementation requiring `Level` with `Handler` (NULL selects the
// built-in listing under "getSupportedVersions").
template <const char *Name, uint32_t Level, kivcgi_handler Handler>
const kivcgi_method_impl *recording_get_impl(uint32_t major) {
    static const kivcgi_method_impl impl{Level, Handler};
    record(std::string("get_impl ") + Name + " " + std::to_string(major));
    return &impl;
}

// An implementation for major 1 only.
template <const char *Name, kivcgi_handler Handler>
const kivcgi_method_impl *recording_major_1_only(uint32_t major) {
    static const kivcgi_method_impl impl{KIVCGI_ACCESS_NONE, Handler};
    record(std::string("get_impl ") + Name + " " + std::to_string(major));
    return major == 1 ? &impl : nullptr;
}

} // namespace kt
