// The methods and the check shared by the access-level tests: methods need0..need4 require
// levels 0 to 4, and a caller's level shows in which of them answer "data" and which are
// refused with 2001 and one warning.
#pragma once

#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace access_levels {

const kivcgi_api_version v1_0{1, 0};
const kivcgi_api_version *const versions[] = {&v1_0, nullptr};

template <uint32_t Level> int need_handler(json_t *, json_t **) {
    kt::record("handler need" + std::to_string(Level));
    return 1;
}
template <uint32_t Level> const kivcgi_method_impl *need_get_impl(uint32_t major) {
    static const kivcgi_method_impl impl{Level, need_handler<Level>};
    kt::record("get_impl need" + std::to_string(Level) + " " + std::to_string(major));
    return &impl;
}
const kivcgi_method need0{"need0", need_get_impl<0>};
const kivcgi_method need1{"need1", need_get_impl<1>};
const kivcgi_method need2{"need2", need_get_impl<2>};
const kivcgi_method need3{"need3", need_get_impl<3>};
const kivcgi_method need4{"need4", need_get_impl<4>};
const kivcgi_method *const methods[] = {&need0, &need1, &need2, &need3, &need4, nullptr};

// The get_impl and handler calls among the recorded events, without the user and group
// lookups (recorded further down).
std::vector<std::string> method_calls(const std::vector<std::string> &events) {
    std::vector<std::string> calls;
    for (const auto &event : events)
        if (event.rfind("get_impl ", 0) == 0 || event.rfind("handler ", 0) == 0)
            calls.push_back(event);
    return calls;
}

struct caller {
    const char *who;
    uid_t uid;
    uint32_t level;
};

// Calls each of need0..need4 as `c` and checks that exactly the requirements up to the
// expected level are met.
void check_level(const caller &c) {
    for (uint32_t required = 0; required <= 4; ++required) {
        const std::string method = "need" + std::to_string(required);
        SCOPED_TRACE(std::string(c.who) + " (uid " + std::to_string(c.uid) + ", level " +
                     std::to_string(c.level) + ") calls " + method);
        kt::request req =
            kt::post(R"({"method": ")" + method + R"(", "apiVersion": "1.0"})", versions, methods);
        req.uid = c.uid;
        const kt::result r = kt::run(req);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.rc, std::vector<int>{0});
        EXPECT_EQ(r.live_json, 0);
        const std::string head = R"({"apiVersion": "1.0", "method": ")" + method + R"(", )";
        if (required <= c.level) {
            EXPECT_EQ(r.out, kt::reply_200(head + R"("data": {}})")) << kt::printable(r.out);
            EXPECT_EQ(method_calls(r.events),
                      (std::vector<std::string>{"get_impl " + method + " 1", "handler " + method}));
            EXPECT_TRUE(r.logs.empty());
        } else {
            EXPECT_EQ(r.out, kt::reply_200(head + R"("error": )" + kt::error_object(2001) + "}"))
                << kt::printable(r.out);
            EXPECT_EQ(method_calls(r.events),
                      std::vector<std::string>{"get_impl " + method + " 1"});
            EXPECT_EQ(r.logs, (std::vector<kt::log_line>{
                                  {G_LOG_LEVEL_WARNING, "method denied; req. access level: " +
                                                            std::to_string(required)}}));
        }
    }
}

} // namespace access_levels
