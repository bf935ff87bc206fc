#include "pipeline.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace {

struct access_group {
    const char *group;
    uint32_t level;
};

// Searched from the highest level down: the first group that lists the user decides.
constexpr std::array<access_group, 3> access_groups{{
    {"admin", KIVCGI_ACCESS_ADMIN},
    {"operator", KIVCGI_ACCESS_OPERATOR},
    {"viewer", KIVCGI_ACCESS_VIEWER},
}};

constexpr const char anonymous_user[] = "anonymous";

bool lists_member(const struct group *group, const char *user) {
    if (group->gr_mem == nullptr)
        return false;
    for (char *const *member = group->gr_mem; *member != nullptr; ++member)
        if (g_strcmp0(*member, user) == 0)
            return true;
    return false;
}

uint32_t level_of(const char *user) {
    if (g_strcmp0(user, anonymous_user) == 0)
        return KIVCGI_ACCESS_ANONYMOUS;
    for (const auto &entry : access_groups)
        if (const struct group *group = getgrnam(entry.group); group && lists_member(group, user))
            return entry.level;
    return KIVCGI_ACCESS_NONE;
}

} // namespace

// The access level of the effective user, from the user name and the member lists of the
// role groups. Only explicit member lists count, matched by name; nothing is cached.
uint32_t cgi_get_access_level() noexcept {
    const struct passwd *user = getpwuid(geteuid());
    if (user == nullptr || user->pw_name == nullptr)
        return KIVCGI_ACCESS_NONE;
    // The entry lives in the C library's storage for getpwuid; keep the name in storage of
    // our own across the group lookups.
    const size_t length = std::strlen(user->pw_name);
    std::array<char, 256> local;
    if (length < local.size()) {
        std::memcpy(local.data(), user->pw_name, length + 1);
        return level_of(local.data());
    }
    cgi::g_ptr<char> copy(static_cast<char *>(g_try_malloc(length + 1)));
    if (!copy)
        return KIVCGI_ACCESS_NONE;
    std::memcpy(copy.get(), user->pw_name, length + 1);
    return level_of(copy.get());
}
