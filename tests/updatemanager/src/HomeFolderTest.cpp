/*
 * HomeFolder(home, uid) is checked against a table. A non-empty HOME is returned as given,
 * whatever the uid. An empty or unset one falls back to the password database's home for that uid,
 * or to no folder when the database has no such user.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "updatemanager/src/HomeFolder.h"

namespace Velmora::UpdateManager
{
namespace
{
TEST(HomeFolder, HomeWhenSetElseThePasswordDatabasesEntry)
{
    const std::string rootHome = ::getpwuid(0)->pw_dir;
    const uid_t unknown = 4000000000u; // a user the password database does not know
    ASSERT_EQ(::getpwuid(unknown), nullptr);
    struct Case
    {
        const char* home;
        uid_t uid;
        std::optional<std::string> folder;
    };
    const Case cases[] = {
        {"/home/someone", 0, "/home/someone"},
        {"/home/someone", unknown, "/home/someone"},
        {"", 0, rootHome},
        {nullptr, 0, rootHome},
        {"", unknown, std::nullopt},
        {nullptr, unknown, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HomeFolder(c.home, c.uid), c.folder) << (c.home ? c.home : "unset") << " " << c.uid;
}
} // namespace
} // namespace Velmora::UpdateManager
