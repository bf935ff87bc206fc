/*
 * service.h - the benchmarks' own service: the shape of the example device-settings service
 * (versions 1.3 and 2.0; getSupportedVersions answered by the library, getDeviceInfo open to
 * everyone, setSettings for operators and up) plus "echo", which answers with its params,
 * for the large-body measurements. The in-process benchmarks link these tables; the fresh-
 * process benchmarks use the example program itself when it is built.
 */
#ifndef KIVCGI_BENCH_SERVICE_H
#define KIVCGI_BENCH_SERVICE_H

#include <kivcgijson.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const kivcgi_api_version *const bench_versions[];
extern const kivcgi_method *const bench_methods[];

/* The data of getDeviceInfo for a major version, as the example answers it. */
json_t *bench_device_info(unsigned major);

#ifdef __cplusplus
}
#endif

#endif
