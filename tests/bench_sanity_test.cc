// The bench itself: it must see what a web server would see, and its wrappers must be in
// effect, or every other test proves nothing.
#include "harness.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

const kivcgi_api_version v10{1, 0};
const kivcgi_api_version *const versions[] = {&v10, nullptr};
const kivcgi_method *const no_methods[] = {nullptr};

TEST(Bench, FixtureDatabasesAndUidSwitchAreInEffect) {
    // nss_wrapper serves the fixture files, not the machine's accounts.
    const struct passwd *user = getpwuid(1004);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->pw_name, "vera");
    const struct group *viewer = getgrnam("viewer");
    ASSERT_NE(viewer, nullptr);
    ASSERT_NE(viewer->gr_mem[0], nullptr);
    EXPECT_STREQ(viewer->gr_mem[0], "vera");

    // uid_wrapper lets the child become any user without privileges.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(setresuid(1003, 1003, 1003) == 0 && geteuid() == 1003 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Bench, ReportsOutputReturnValueAndLiveBlocks) {
    kt::result r = kt::run(kt::post("{", versions, no_methods));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.last_rc(), 0);
    EXPECT_EQ(r.live_json, 0);
    EXPECT_GT(r.json_allocs, 0);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0].level, static_cast<unsigned>(G_LOG_LEVEL_WARNING));
    std::string why;
    EXPECT_TRUE(kt::acceptable_outcome(r, &why)) << why;
}

int crashing_handler(json_t *, json_t **) {
    std::abort();
}
const kivcgi_method_impl crashing_impl{KIVCGI_ACCESS_NONE, crashing_handler};
const kivcgi_method_impl *crashing_get_impl(uint32_t) {
    return &crashing_impl;
}
const kivcgi_method crashing{"crash", crashing_get_impl};
const kivcgi_method *const crashing_methods[] = {&crashing, nullptr};

TEST(Bench, SeesACrashAsACrash) {
    // A child that dies is reported as such, never mistaken for an answered call.
    kt::result r = kt::run(
        kt::post(R"({"method": "crash", "apiVersion": "1.0"})", versions, crashing_methods));
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(r.out.empty()) << kt::printable(r.out);
    std::string why;
    EXPECT_FALSE(kt::acceptable_outcome(r, &why));
}

} // namespace
