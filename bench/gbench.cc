// kivcgi-gbench - wall time of kivcgi_handle_request in one process, against the floor.
//
//   kivcgi-gbench [--max-batch N] [Google Benchmark flags...]
//
// Every benchmark serves requests from standard input the way a CGI call does: before the
// timed loop, standard input is reopened on a file of many copies of the body, and
// CONTENT_LENGTH at the body's length; each iteration is one call, which reads one body.
// When the copies run out, the file is rewound with the clock stopped. Replies go to
// /dev/null (the benchmark's own report goes to --benchmark_out).
//
//   request/<who>/<method>  one request envelope
//   batch/<who>/<n>         one batch of n getDeviceInfo envelopes
// where <who> is "library", "floor" (by hand, with the user and group lookups) or
// "floor-nolookups".
#include "floor.h"
#include "service.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char device_info[] =
    R"({"apiVersion": "2.0", "context": "bench", "method": "getDeviceInfo", "params": {}})";
const char supported_versions[] = R"({"apiVersion": "2.0", "method": "getSupportedVersions"})";

std::string batch_of(long n) {
    std::string body = "[";
    for (long i = 0; i < n; ++i) {
        if (i > 0)
            body += ", ";
        body += device_info;
    }
    body += "]";
    return body;
}

enum class who { library, floor, floor_nolookups };

int call(who w) {
    switch (w) {
    case who::library:
        return kivcgi_handle_request(bench_versions, bench_methods);
    case who::floor:
        return floor_handle_request(1);
    case who::floor_nolookups:
        return floor_handle_request(0);
    }
    return 1;
}

// Points standard input at a new file holding `copies` bodies; returns the number of copies.
// freopen gives the stream a fresh buffer: a seek alone may keep bytes of the last file.
long feed(const std::string &body, long copies) {
    char path[] = "/tmp/kivcgi-gbench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        exit(2);
    }
    std::string all;
    all.reserve(body.size() * copies);
    for (long i = 0; i < copies; ++i)
        all += body;
    if (write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) {
        perror("write");
        exit(2);
    }
    close(fd);
    if (freopen(path, "r", stdin) == nullptr) {
        perror("freopen");
        exit(2);
    }
    unlink(path);
    setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    return copies;
}

void serve(benchmark::State &state, who w, const std::string &body, long elements) {
    const long copies = std::max(1L, std::min(4096L, (32L << 20) / static_cast<long>(body.size())));
    long left = feed(body, copies);
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            fseek(stdin, 0, SEEK_SET);
            left = copies;
            state.ResumeTiming();
        }
        if (call(w) != 0) {
            state.SkipWithError("the call wrote no reply");
            break;
        }
        --left;
    }
    state.SetItemsProcessed(state.iterations() * elements);
}

const char *name_of(who w) {
    return w == who::library ? "library" : w == who::floor ? "floor" : "floor-nolookups";
}

} // namespace

int main(int argc, char **argv) {
    long max_batch = 100000;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--max-batch") == 0 && i + 1 < argc)
            max_batch = atol(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    setenv("REQUEST_METHOD", "POST", 1);
    static const std::string bodies[] = {supported_versions, device_info};
    static const char *methods[] = {"getSupportedVersions", "getDeviceInfo"};
    for (who w : {who::library, who::floor, who::floor_nolookups})
        for (int m = 0; m < 2; ++m)
            benchmark::RegisterBenchmark(
                (std::string("request/") + name_of(w) + "/" + methods[m]).c_str(),
                [w, m](benchmark::State &state) { serve(state, w, bodies[m], 1); });
    static std::vector<std::string> batches;
    std::vector<long> sizes;
    for (long n = 1; n <= max_batch; n *= 10)
        sizes.push_back(n);
    batches.reserve(sizes.size());
    for (long n : sizes)
        batches.push_back(batch_of(n));
    for (who w : {who::library, who::floor})
        for (size_t i = 0; i < sizes.size(); ++i)
            benchmark::RegisterBenchmark(
                (std::string("batch/") + name_of(w) + "/" + std::to_string(sizes[i])).c_str(),
                [w, i, n = sizes[i]](benchmark::State &state) { serve(state, w, batches[i], n); });

    // The replies go to /dev/null, and with them the console report: read --benchmark_out.
    int null = open("/dev/null", O_WRONLY);
    fflush(stdout);
    dup2(null, 1);
    close(null);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
