// The caller's access level on a system without the group "admin" and with an empty
// "viewer" (tests/fixtures/group-no-admin): a missing group and an empty member list are
// passed over. The level shows in which of the methods requiring 0 to 4 a caller may use.
#include "harness.h"

#include <gtest/gtest.h>

#include <grp.h>

#include <string>
#include <vector>

namespace {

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

const std::string e2001 = R"({"code": 2001, "message": "Access forbidden."})";

struct caller {
    const char *who;
    uid_t uid;
    uint32_t level;
};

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
            EXPECT_EQ(r.events,
                      (std::vector<std::string>{"get_impl " + method + " 1", "handler " + method}));
            EXPECT_TRUE(r.logs.empty());
        } else {
            EXPECT_EQ(r.out, kt::reply_200(head + R"("error": )" + e2001 + "}"))
                << kt::printable(r.out);
            EXPECT_EQ(r.events, std::vector<std::string>{"get_impl " + method + " 1"});
            EXPECT_EQ(r.logs, (std::vector<kt::log_line>{
                                  {G_LOG_LEVEL_WARNING, "method denied; req. access level: " +
                                                            std::to_string(required)}}));
        }
    }
}

TEST(AccessLevelWithoutAdminGroup, OfEachFixtureUser) {
    // The fixture in effect: no "admin", a "viewer" without members.
    ASSERT_EQ(getgrnam("admin"), nullptr);
    const struct group *viewer = getgrnam("viewer");
    ASSERT_NE(viewer, nullptr);
    ASSERT_EQ(viewer->gr_mem[0], nullptr);

    const caller callers[] = {
        {"oscar, listed in operator, while admin does not exist", 1003, KIVCGI_ACCESS_OPERATOR},
        {"vera, while viewer lists nobody", 1004, KIVCGI_ACCESS_NONE},
        {"alice, whose only group does not exist", 1002, KIVCGI_ACCESS_NONE},
        {"bob, in neither a missing admin nor an empty viewer", 1006, KIVCGI_ACCESS_NONE},
        {"anonymous needs no group", 1001, KIVCGI_ACCESS_ANONYMOUS},
        {"nemo", 1008, KIVCGI_ACCESS_NONE},
        {"a uid without a passwd entry", 4242, KIVCGI_ACCESS_NONE},
    };
    for (const auto &c : callers)
        check_level(c);
}

} // namespace
