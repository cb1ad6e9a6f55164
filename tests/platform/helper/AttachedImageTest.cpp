// Root's mount points outlive a helper that is killed only until the next install.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "platform/archive/DiskImage.h"
#include "platform/helper/AttachedImage.h"
#include "tests/support/HelperFixture.h"

using namespace Velmora::PlatformTesting;
namespace HelperProtocol = Velmora::HelperProtocol;

namespace
{
using AttachedImageTest = HelperFixture;

// The names of what the volumes folder holds.
std::set<std::string> NamesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A helper killed while it installs leaves its mount point behind; the next install
// removes it and takes the first name again.
TEST_F(AttachedImageTest, TheNextInstallRemovesTheMountPointOfAKilledHelper)
{
    const fs::path big = MakeProductImage("2.0", "Big.dmg", {}, [](const fs::path& payload) {
        WriteFile(payload / "Applications" / "Product.app" / "data", std::string(128 << 20, 'x'));
    });
    const fs::path image = MakeProductImage("2.1");
    ASSERT_TRUE(Bless());
    const pid_t helper = RunningHelperPid();
    std::future<Answer> answer = std::async(std::launch::async, [&] { return Install(big, AuthorizeFor(big)); });
    const pid_t installer = WaitForInstallerOf(helper);
    ASSERT_GT(installer, 0) << "no installer was started";
    ASSERT_EQ(0, ::kill(helper, SIGKILL));
    ASSERT_TRUE(WaitFor([&] { return ProcessGone(helper) && ProcessGone(installer); }));
    EXPECT_TRUE(answer.get().error);
    ASSERT_EQ(std::set<std::string>{Velmora::Helper::AttachedImage::kMountPointName}, NamesIn(Volumes()));

    ASSERT_TRUE(Bless());
    const Answer next = Install(image, AuthorizeFor(image));
    EXPECT_EQ(HelperProtocol::kSuccessReply, next.text) << next.text;
    EXPECT_EQ("2.1", ReadFile(Installed()));
    EXPECT_TRUE(NamesIn(Volumes()).empty()) << "the killed helper's mount point is still there";
}

// In a volumes folder anyone may write to (sticky), what another user put at the names
// root attaches under stays as it is, and so does what their links lead to, however
// stale it looks.
TEST_F(AttachedImageTest, LeavesWhatAnotherUserPutInTheVolumesFolder)
{
    const uid_t nobody = 65534;
    ASSERT_EQ(0, ::chmod(Volumes().c_str(), 01777));
    // A mount point of root's that looks stale, reachable only through the links below.
    const fs::path roots = Root() / "elsewhere";
    const std::string staleMarker = "/gone.dmg\nrun 999999 1\n";
    WriteFile(roots / DiskImage::kAttachedMarker, staleMarker);
    WriteFile(roots / "kept", "root's");
    struct Planted
    {
        std::string name;
        bool link;
    };
    const std::vector<Planted> planted = {{"updatemanager", false},
                                          {"updatemanager-1", true},
                                          {".updatemanager.attaching-000000000000", false},
                                          {".updatemanager.attaching-000000000001", true}};
    for (const Planted& entry : planted)
    {
        const fs::path path = Volumes() / entry.name;
        if (entry.link)
            fs::create_symlink(roots, path);
        else
            WriteFile(path / DiskImage::kAttachedMarker, staleMarker);
        ASSERT_EQ(0, ::lchown(path.c_str(), nobody, nobody)) << entry.name;
        if (!entry.link)
            ASSERT_EQ(0, ::lchown((path / DiskImage::kAttachedMarker).c_str(), nobody, nobody)) << entry.name;
    }
    const fs::path image = MakeProductImage();
    ASSERT_TRUE(Bless());

    EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, AuthorizeFor(image)).text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
    for (const Planted& entry : planted)
    {
        const fs::path path = Volumes() / entry.name;
        if (entry.link)
            EXPECT_EQ(roots, fs::read_symlink(path)) << entry.name;
        else
            EXPECT_EQ(staleMarker, ReadFile(path / DiskImage::kAttachedMarker)) << entry.name;
    }
    EXPECT_EQ("root's", ReadFile(roots / "kept"));
    EXPECT_TRUE(fs::exists(roots / DiskImage::kAttachedMarker));
    EXPECT_EQ(planted.size(), NamesIn(Volumes()).size());
}
} // namespace
