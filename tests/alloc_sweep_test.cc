// Allocation failure, tried everywhere: for each representative call, count the Jansson
// allocations (and the library's GLib try-allocations) of a clean run, then rerun the call
// failing allocation N, for every N from 1 on until a run injects nothing, once failing N
// alone (transient) and once N and every later one (persistent).
//
// Whatever fails, a call may end in exactly one of three ways: the complete 200 reply whose
// JSON body is a well-formed response envelope (or, for a batch, an array of them), the bare
// 500 reply, or nothing written and 1 returned. Never half a reply, a crash, an abort, or a
// Jansson value left alive.
//
// One behaviour of Jansson itself is accepted: under a transient failure its parser can drop
// one character of a string and still return a tree. The reply to that altered request is a
// complete, well-formed reply of its own, and counts as "altered" below.
#include "expected.h"
#include "harness.h"
#include "service.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const kivcgi_api_version v1_0{1, 0};
const kivcgi_api_version v2_1{2, 1};
// Out of order, so the listing has something to sort.
const kivcgi_api_version *const versions[] = {&v2_1, &v1_0, nullptr};

int refuse_handler(json_t *, json_t **result) {
    *result = kivcgi_create_error(1000, ks::catalogue_message(1000));
    return 0;
}
const kivcgi_method_impl echo_impl{KIVCGI_ACCESS_NONE, kt::echo};
const kivcgi_method_impl refuse_impl{KIVCGI_ACCESS_NONE, refuse_handler};
const kivcgi_method_impl listing_impl{KIVCGI_ACCESS_NONE, nullptr};
const kivcgi_method echo{"echo", [](uint32_t) { return &echo_impl; }};
const kivcgi_method refuse{"refuse", [](uint32_t) { return &refuse_impl; }};
const kivcgi_method listing{"getSupportedVersions", [](uint32_t) { return &listing_impl; }};
const kivcgi_method *const methods[] = {&echo, &refuse, &listing, nullptr};

// The replies an injected failure may legitimately turn a call into.
const std::string top_level_8000 = kt::reply_200(
    R"({"apiVersion": "2.1", "method": "unknown", "error": )" + kt::error_object(8000) + R"(})");
const std::string top_level_4000 = kt::reply_200(
    R"({"apiVersion": "2.1", "method": "unknown", "error": )" + kt::error_object(4000) + R"(})");
const std::string listing_2000 = kt::reply_200(
    R"({"apiVersion": "2.1", "context": "c3", "method": "getSupportedVersions", "error": )" +
    kt::error_object(2000) + R"(})");

struct sweep_call {
    const char *name;
    kt::request req;
    size_t batch = 0;       // elements of a batch request; 0 for a single envelope
    bool fallback = false;  // its answer is a 2002 or 4000 that may fall back to 8000
    bool reads_body = true; // needs the body buffer (a GLib try-allocation)
    bool listing = false;   // the built-in listing runs (its working copy may fail: 2000)
    std::string clean;      // the reply without any failure, exactly
};

// Test names and failure messages show a call by its name.
void PrintTo(const sweep_call &call, std::ostream *out) {
    *out << call.name;
}

kt::request get_request() {
    kt::request req;
    req.env = {{"REQUEST_METHOD", "GET"}};
    req.versions = versions;
    req.methods = methods;
    return req;
}

// Four strings of 1500 bytes: the reply buffer grows three times while they are written.
std::string large_params() {
    std::string out = "[";
    for (char c : {'w', 'x', 'y', 'z'})
        out += std::string(out.size() > 1 ? ", " : "") + '"' + std::string(1500, c) + '"';
    return out + "]";
}
std::string large_request() {
    return R"({"method": "echo", "apiVersion": "1.0", "params": )" + large_params() + "}";
}

std::vector<sweep_call> calls() {
    auto post = [](const char *body) { return kt::post(body, versions, methods); };
    return {
        {"get", get_request(), 0, true, false, false,
         kt::reply_200(R"({"apiVersion": "2.1", "method": "unknown", "error": )" +
                       kt::error_object(2002) + R"(})")},
        {"invalid_json", post(R"({"method": "echo", )"), 0, true, true, false, top_level_4000},
        {"validation_error", post(R"({"method": "echo", "context": "c1"})"), 0, false, true, false,
         kt::reply_200(R"({"apiVersion": "2.1", "context": "c1", "method": "echo", "error": )" +
                       kt::error_object(4001) + R"(})")},
        {"handler_success",
         post(
             R"({"method": "echo", "apiVersion": "1.0", "context": "c2", "params": {"list": [1, "two", null]}})"),
         0, false, true, false,
         kt::reply_200(
             R"({"apiVersion": "1.0", "context": "c2", "method": "echo", "data": {"list": [1, "two", null]}})")},
        // A reply of several KiB: the reply buffer grows while the JSON text is written.
        {"large_reply", post(large_request().c_str()), 0, false, true, false,
         kt::reply_200(R"({"apiVersion": "1.0", "method": "echo", "data": )" + large_params() +
                       "}")},
        {"handler_error_object", post(R"({"method": "refuse", "apiVersion": "2.0"})"), 0, false,
         true, false,
         kt::reply_200(R"({"apiVersion": "2.1", "method": "refuse", "error": )" +
                       kt::error_object(1000) + R"(})")},
        {"get_supported_versions", post(R"({"method": "getSupportedVersions", "context": "c3"})"),
         0, false, true, true,
         kt::reply_200(
             R"({"apiVersion": "2.1", "context": "c3", "method": "getSupportedVersions", "data": {"apiVersions": ["1.0", "2.1"]}})")},
        {"batch_of_three",
         post(
             R"([{"method": "echo", "apiVersion": "1.0", "params": [1]}, 42, {"method": "getSupportedVersions", "context": "x"}])"),
         3, false, true, true,
         kt::reply_200(
             R"([{"apiVersion": "1.0", "method": "echo", "data": [1]}, )"
             R"({"apiVersion": "2.1", "method": "unknown", "error": )" +
             kt::error_object(4001) +
             R"(}, )"
             R"({"apiVersion": "2.1", "context": "x", "method": "getSupportedVersions", "data": {"apiVersions": ["1.0", "2.1"]}}])")},
    };
}

// Classifies one run; returns false (with the reason) for any outcome that is not allowed.
bool classify(const sweep_call &call, const kt::result &r, std::string &kind, std::string &why) {
    if (!kt::acceptable_outcome(r, &why))
        return false;
    const std::pair<const std::string *, const char *> exact[] = {{&call.clean, "clean"},
                                                                  {&kt::bare_500, "bare_500"},
                                                                  {&top_level_8000, "8000"},
                                                                  {&top_level_4000, "4000"},
                                                                  {&listing_2000, "2000"}};
    if (r.out.empty()) {
        kind = "nothing";
        return true;
    }
    for (const auto &[reply, name] : exact) {
        if (r.out == *reply) {
            kind = name;
            return true;
        }
    }
    const ks::json_ptr root(json_loads(kt::body_of(r.out).c_str(), 0, nullptr));
    const ks::shape shape =
        ks::check_response(root.get(), call.batch == 0 ? -1 : static_cast<long>(call.batch));
    why = shape.why;
    // Either an error object without one member, or the answer to a request that the parser
    // altered (see above).
    kind = shape.partial_error ? "partial_error" : "altered";
    return shape.ok;
}

using kt::allocator;

struct tally {
    long positions = 0;
    std::map<std::string, long> kinds;
    std::vector<std::string> samples; // a few of the "partial_error" and "altered" replies
    int failures = 0;
};

std::string describe(const tally &t) {
    std::ostringstream out;
    out << t.positions << " positions:";
    for (const auto &[kind, count] : t.kinds)
        out << " " << kind << "=" << count;
    return out.str();
}

class Sweep : public ::testing::TestWithParam<sweep_call> {
  protected:
    // Runs both modes for one allocator and reports the figures; returns them by mode.
    std::map<std::string, tally> run_sweeps(allocator which) {
        const sweep_call &call = GetParam();
        const kt::result clean = kt::run(call.req);
        EXPECT_TRUE(clean.exited);
        EXPECT_EQ(clean.out, call.clean) << kt::printable(clean.out);
        EXPECT_EQ(clean.live_json, 0);
        const long count = which == allocator::jansson ? clean.json_allocs : clean.glib_allocs;
        const char *name = which == allocator::jansson ? "jansson" : "glib";
        SCOPED_TRACE(std::string(call.name) + ", " + name);
        std::map<std::string, tally> out;
        kt::sweep(
            call.req, which, call.clean,
            [&](const kt::sweep_step &step, const kt::result &r) {
                tally &t = out[kt::name_of(step.mode)];
                ++t.positions;
                std::string kind, why;
                if (!classify(call, r, kind, why)) {
                    if (++t.failures <= 10)
                        ADD_FAILURE() << why << "\n" << kt::printable(r.out);
                    kind = "NOT ALLOWED";
                } else if ((kind == "partial_error" || kind == "altered") && t.samples.size() < 3) {
                    t.samples.push_back("at " + std::to_string(step.at) + ": " +
                                        kt::body_of(r.out));
                }
                ++t.kinds[kind];
            },
            count + 50); // a bound; the sweep ends at count + 1
        for (const char *label : {"transient", "persistent"}) {
            const tally &t = out[label];
            EXPECT_GE(t.positions, count) << "fewer positions failed than a clean run allocates";
            const std::string figures = describe(t);
            std::cout << "[sweep] " << call.name << " " << name << " " << label << " (clean run "
                      << count << " allocations): " << figures << "\n";
            for (const auto &sample : t.samples)
                std::cout << "[sweep]   e.g. " << sample << "\n";
            RecordProperty(std::string(name) + "_" + label, figures);
        }
        return out;
    }
    static long total(std::map<std::string, tally> &tallies, const std::string &kind) {
        return tallies["transient"].kinds[kind] + tallies["persistent"].kinds[kind];
    }
};

TEST_P(Sweep, JanssonAllocations) {
    auto tallies = run_sweeps(allocator::jansson);
    const sweep_call &call = GetParam();
    // The sweep reached every stage: replies that could not be built (bare 500) and a reply
    // that could not be serialised (nothing written).
    EXPECT_GT(total(tallies, "bare_500"), 0);
    EXPECT_GT(total(tallies, "nothing"), 0);
    if (call.fallback) {
        EXPECT_GT(total(tallies, "8000"), 0) << "the 8000 fallback was never seen";
    }
    EXPECT_EQ(total(tallies, "NOT ALLOWED"), 0);
}

TEST_P(Sweep, GlibTryAllocations) {
    auto tallies = run_sweeps(allocator::glib);
    const sweep_call &call = GetParam();
    EXPECT_GT(total(tallies, "nothing"), 0) << "the reply buffer never failed";
    if (call.reads_body) {
        EXPECT_GT(total(tallies, "8000"), 0) << "the body buffer never failed";
    }
    if (call.listing) {
        // Alone it is the exact 2000 reply; in a batch it is one envelope among others.
        EXPECT_GT(total(tallies, call.batch == 0 ? "2000" : "altered"), 0)
            << "the listing's working copy never failed";
    }
    EXPECT_EQ(total(tallies, "NOT ALLOWED"), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, Sweep, ::testing::ValuesIn(calls()),
                         [](const ::testing::TestParamInfo<sweep_call> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
