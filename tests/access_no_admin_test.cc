// The caller's access level on a system without the group "admin" and with an empty
// "viewer" (tests/fixtures/group-no-admin): a missing group and an empty member list are
// passed over. The level shows in which of the methods requiring 0 to 4 a caller may use.
#include "access_levels.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <grp.h>

#include <string>
#include <vector>

namespace {

using namespace access_levels;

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
