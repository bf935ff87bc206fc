// The replies and envelopes that tests expect, each said once: error objects by catalogue
// code, response envelopes built from named fields in wire order, batches and top-level
// errors.
//
//   kt::envelope({.version = "2.1", .context = "c1", .method = "echo",
//                 .error = kt::error_object(4001)})
#pragma once

#include "support.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// {"code": 2004, "message": "Method not supported."} for a code of the catalogue.
inline std::string error_object(int code) {
    return ks::error_json(code);
}

// The members of a response envelope, in the order the library writes them. `data` and
// `error` are JSON texts; exactly one of them is given.
struct envelope_fields {
    std::string version = "";                          // "apiVersion"
    std::optional<std::string> context = std::nullopt; // "context", when the request had one
    std::string method = "unknown";                    // "method"
    std::optional<std::string> data = std::nullopt;
    std::optional<std::string> error = std::nullopt;
};

inline std::string envelope(const envelope_fields &f) {
    std::string out = R"({"apiVersion": ")" + f.version + R"(", )";
    if (f.context)
        out += R"("context": ")" + *f.context + R"(", )";
    out += R"("method": ")" + f.method + R"(", )";
    if (f.data)
        out += R"("data": )" + *f.data;
    else
        out += R"("error": )" + f.error.value_or("MISSING");
    return out + "}";
}

// A batch response: the envelopes in an array, as the library writes it.
inline std::string batch(const std::vector<std::string> &envelopes) {
    std::string out = "[";
    for (size_t i = 0; i < envelopes.size(); ++i)
        out += (i > 0 ? ", " : "") + envelopes[i];
    return out + "]";
}

// A top-level error: the latest version, "method" "unknown", no context.
inline std::string top_level_error(std::string_view latest, int code) {
    return envelope({.version = std::string(latest), .error = error_object(code)});
}

} // namespace kt
