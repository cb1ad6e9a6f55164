/*
 * Drives SafeExtractor directly on archives and checks what it refuses and what it lays out. Each
 * case uses the hand-written xar from WritePackage when its handWritten list is set, and otherwise
 * uses WriteArchive with ArchiveFormat::kPackage. Extract builds a fresh extractor from the given
 * options on each call and unpacks Package() into Destination(). The tests then check the returned
 * bool, the error text, and what lies in Destination() and at Outside(). Two options are
 * exercised: reservedNames refuses certain top-level names, and linksMayLeave lets link targets
 * point anywhere.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/archive/SafeExtractor.h"
#include "tests/platform/archive/TestArchives.h"
#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::PlatformTesting;
using Velmora::Platform::ArchiveFormat;
using Velmora::Platform::SafeExtractor;

namespace
{
class SafeExtractorTest : public ::testing::Test
{
protected:
    fs::path Package() const { return mFolder.Path("Product.pkg"); }
    fs::path Destination() const { return mFolder.Path("destination"); }
    // A sibling of the destination. The absolute-path case names exactly this file.
    fs::path Outside() const { return mFolder.Path("escaped.txt"); }

    void SetUp() override { fs::create_directories(Destination()); }

    // Options are moved into a new extractor on each call, so no state carries over between calls.
    // A refusal is reported through error.
    bool Extract(SafeExtractor::Options options, std::string* error) const
    {
        return SafeExtractor(std::move(options)).Extract(Package(), Destination(), error);
    }

    TempFolder mFolder;
};

// Each archive is refused as a whole: nothing of it reaches the destination (its first
// entry is a plain file that would be written first), and nothing reaches outside.
TEST_F(SafeExtractorTest, RefusesWholeArchivesWithEntriesThatAreNotPlainOrLeave)
{
    const PackageEntry fine{"Applications/ok.txt", "fine"};
    // The fields are name, type, mode and contents. Link entries add a target as a fifth field.
    const ArchiveEntry plain{"Applications/ok.txt", AE_IFREG, 0644, "fine"};
    struct Case
    {
        const char* what;
        std::vector<PackageEntry> handWritten; // used when set
        std::vector<ArchiveEntry> written;     // with libarchive otherwise
        std::string error;
    };
    const std::string outside = Outside().string();
    const Case cases[] = {
        {"an absolute path", {fine, {outside, "out"}}, {}, "unsafe path"},
        {"a path that climbs out", {fine, {"../escaped.txt", "out"}}, {}, "unsafe path"},
        {"a path that climbs out on the way", {fine, {"Applications/../../escaped.txt", "out"}}, {}, "unsafe path"},
        {"a link that climbs out", {}, {plain, {"Applications/up", AE_IFLNK, 0644, "", "../../escaped.txt"}}, "leaves"},
        {"an absolute link", {}, {plain, {"Applications/etc", AE_IFLNK, 0644, "", "/etc"}}, "leaves"},
        {"a link that leaves once a later link is in place", {fine, {"up", "", "x/.."}, {"x", "", "."}}, {}, "leaves"},
        {"an entry inside a link",
         {fine, {"Applications/in", "", "."}, {"Applications/in/a.txt", "a"}},
         {},
         "inside a link"},
        {"a fifo", {}, {plain, {"Applications/pipe", AE_IFIFO}}, "not a file, folder or link"},
        {"a character device", {}, {plain, {"Applications/tty", AE_IFCHR}}, "not a file, folder or link"},
        {"a block device", {}, {plain, {"Applications/disk", AE_IFBLK}}, "not a file, folder or link"},
        {"a socket", {fine, {"Applications/socket", "", "", "socket"}}, {}, "not a file, folder or link"},
        {"a line break in a name", {fine, {"Applications/two\nlines.txt", "x"}}, {}, "control character"},
        {"a tab in a folder's name", {fine, {"Applications/a\tb/c.txt", "x"}}, {}, "control character"},
        {"a delete in a link", {fine, {"Applications/link", "", "ok\x7f.txt"}}, {}, "control character"},
        {"a reserved name at the top", {}, {plain, {"private/x.txt", AE_IFREG, 0644, "x"}}, "reserved name"},
        {"more than the disk has free",
         {{"Applications/ok.txt", "fine", "", "", "1000000000000000"}},
         {},
         "bytes free less a reserve"},
    };
    for (const Case& c : cases)
    {
        if (!c.handWritten.empty())
            WritePackage(Package(), c.handWritten);
        else
            WriteArchive(Package(), ArchiveFormat::kPackage, c.written);
        SafeExtractor::Options options;
        // This makes private/x.txt a refused top-level name. Every other case is unaffected,
        // because none of them uses that name at the top.
        options.reservedNames = {"private"};
        std::string error;
        EXPECT_FALSE(Extract(options, &error)) << c.what;
        EXPECT_NE(std::string::npos, error.find("refused")) << c.what << ": " << error;
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.what << ": " << error;
        EXPECT_TRUE(fs::is_empty(Destination())) << c.what << ": something was written";
        // symlink_status makes even a dangling link placed at Outside() count as a fault.
        EXPECT_FALSE(fs::exists(fs::symlink_status(Outside()))) << c.what;
        // The destination is emptied and recreated so that each case starts from an empty folder,
        // whatever the previous case left.
        fs::remove_all(Destination());
        fs::create_directories(Destination());
    }
}

// The same writers' archives of files, folders and links that stay inside
// are laid out as they are: the refusals above are the entries', not the writers'.
TEST_F(SafeExtractorTest, LaysOutFilesFoldersAndLinksThatStayInside)
{
    WriteArchive(Package(), ArchiveFormat::kPackage,
                 {{"Applications/Product.app/Contents/MacOS/Product", AE_IFREG, 0644, "#!/bin/sh\n"},
                  {"Applications/Product.app/Contents/Info.plist", AE_IFREG, 0644, "<plist/>"},
                  {"Applications/Product.app/Contents/launcher", AE_IFLNK, 0644, "", "MacOS/Product"}});
    std::string error;
    ASSERT_TRUE(Extract({}, &error)) << error;
    const fs::path contents = Destination() / "Applications" / "Product.app" / "Contents";
    EXPECT_EQ("#!/bin/sh\n", ReadFile(contents / "launcher"));
    // The launcher stays a link carrying its relative text target; it is not turned into a copy.
    EXPECT_EQ("MacOS/Product", fs::read_symlink(contents / "launcher").string());
    EXPECT_EQ("<plist/>", ReadFile(contents / "Info.plist"));

    // "./ok.txt", read from Applications/self, resolves to its sibling inside the destination, so
    // the link is accepted. This second extraction runs into a destination that already holds the
    // bundle.
    WritePackage(Package(), {{"Applications/ok.txt", "fine"}, {"Applications/self", "", "./ok.txt"}});
    ASSERT_TRUE(Extract({}, &error)) << error;
    EXPECT_EQ("fine", ReadFile(Destination() / "Applications" / "self"));
}

// The declared sizes are checked before anything is written; a file that then brings
// more than it declared stops the writing before its surplus lands.
TEST_F(SafeExtractorTest, WritingStopsAtAFileThatGrowsBeyondItsDeclaredSize)
{
    // The entry declares 16 bytes but carries 1048576. A plain file comes before it and another
    // comes after it.
    WritePackage(Package(), {{"Applications/ok.txt", "fine"},
                             {"Applications/big.bin", std::string(1 << 20, 'x'), "", "", "16"},
                             {"Applications/after.txt", "after"}});
    std::string error;
    EXPECT_FALSE(Extract({}, &error));
    EXPECT_NE(std::string::npos, error.find("refused Applications/big.bin: it expands beyond its declared size"))
        << error;
    const fs::path big = Destination() / "Applications" / "big.bin";
    // Whatever reached disk for big.bin is at most its declared 16 bytes.
    EXPECT_TRUE(!fs::exists(big) || fs::file_size(big) <= 16);
    // Writing stops at big.bin, so no entry after it is written. The file before it is not
    // checked.
    EXPECT_FALSE(fs::exists(Destination() / "Applications" / "after.txt"));
}

// An attached image may hold links that lead anywhere: they are laid down as links and
// never followed, and entries below them are still refused.
TEST_F(SafeExtractorTest, LinksMayLeaveOnlyAsLinksWhenAllowed)
{
    SafeExtractor::Options options;
    options.linksMayLeave = true;
    // Without linksMayLeave, this absolute link is refused with "leaves", as in the cases above.
    WriteArchive(Package(), ArchiveFormat::kPackage, {{"Applications/etc", AE_IFLNK, 0644, "", "/etc"}});
    std::string error;
    ASSERT_TRUE(Extract(options, &error)) << error;
    EXPECT_EQ("/etc", fs::read_symlink(Destination() / "Applications" / "etc").string());

    fs::remove_all(Destination());
    fs::create_directories(Destination());
    fs::create_directories(mFolder.Path("elsewhere"));
    // The link's absolute target is allowed. The entry below it is still refused, and elsewhere
    // stays empty, which shows the link was never followed to write.
    WritePackage(Package(), {{"away", "", mFolder.Path("elsewhere").string()}, {"away/escaped.txt", "out"}});
    EXPECT_FALSE(Extract(options, &error));
    EXPECT_NE(std::string::npos, error.find("inside a link")) << error;
    EXPECT_TRUE(fs::is_empty(mFolder.Path("elsewhere")));
}
} // namespace
