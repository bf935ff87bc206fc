// The methods and the check shared by the access-level tests: methods need0..need4 require
// levels 0 to 4, and a caller's level shows in which of them answer "data" and which are
// refused with 2001 and one warning.
#pragma once

#include "expected.h"
#include "harness.h"
#include "service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace access_levels {

const kivcgi_api_version v1_0{1, 0};
const kivcgi_api_version *const versions[] = {&v1_0, nullptr};

// Each records its calls (tests/harness/service.h).
constexpr char need0_name[] = "need0";
constexpr char need1_name[] = "need1";
constexpr char need2_name[] = "need2";
constexpr char need3_name[] = "need3";
constexpr char need4_name[] = "need4";
template <const char *Name, uint32_t Level>
constexpr auto need = kt::recording_get_impl<Name, Level, kt::recording_success<Name>>;
const kivcgi_method need0{need0_name, need<need0_name, 0>};
const kivcgi_method need1{need1_name, need<need1_name, 1>};
const kivcgi_method need2{need2_name, need<need2_name, 2>};
const kivcgi_method need3{need3_name, need<need3_name, 3>};
const kivcgi_method need4{need4_name, need<need4_name, 4>};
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
                      (std::vector<std::string>{"get_impl " + method + " 1",
                                                "handler " + method + " NULL"}));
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
