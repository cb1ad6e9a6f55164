/*
 * Runs the built installer tool end to end on packages and checks what it lays out and what it
 * refuses. Some packages are built with pkgbuild from a folder, and others are written entry by
 * entry with WritePackage. Each test gets a fresh temporary folder whose "root" subfolder is
 * passed as UPDATER_PLATFORM_ROOT, and the tests expect a target of "/" to land under it. The
 * refusal tests check a nonzero status, an error text, and that Root() is still empty, so a
 * refused package must leave nothing behind, not even a partial tree.
 */
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "tests/platform/archive/TestArchives.h"
#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::PlatformTesting;

namespace
{
class PackageToolsTest : public ::testing::Test
{
protected:
    fs::path Root() const { return mFolder.Path("root"); }
    fs::path Package() const { return mFolder.Path("Product.pkg"); }

    // The target is passed as given, so tests can also hand in a missing or relative one. The
    // first test reads the "installer:%" progress lines from the output of a run made with
    // -verboseR.
    ProgramResult Install(const std::string& target, const fs::path& package) const
    {
        return RunProgram({Tool("installer"), "-verboseR", "-target", target, "-pkg", package.string()},
                          std::vector<std::string>{"UPDATER_PLATFORM_ROOT=" + Root().string()});
    }

    // Root has to exist before any test runs, because the fs::is_empty checks on it need an
    // existing folder.
    void SetUp() override { fs::create_directories(Root()); }

    // Package() lives in this folder, outside Root(). The same folder also holds the escaped.txt
    // that the escape cases aim at.
    TempFolder mFolder;
};

TEST_F(PackageToolsTest, InstallsABuiltPackageUnderTheTargetReplacingTheOlderBundle)
{
    const fs::path source = mFolder.Path("source");
    const fs::path app = fs::path("Applications") / "Product.app" / "Contents";
    WriteFile(source / app / "version.txt", "2.0");
    WriteFile(source / app / "MacOS" / "Product", "#!/bin/sh\n");
    ::chmod((source / app / "MacOS" / "Product").c_str(), 0755);
    // The link is relative to Contents. Reading launcher gives the script only if the link is
    // recreated and still resolves inside the installed bundle.
    fs::create_symlink("MacOS/Product", source / app / "launcher");
    const ProgramResult built = RunProgram({Tool("pkgbuild"), "--root", source.string(), Package().string()});
    ASSERT_EQ(0, built.status) << built.errors;
    // An older bundle already sits in the target, including a file that the package does not name.
    WriteFile(Root() / app / "version.txt", "1.0");
    WriteFile(Root() / app / "stale.txt", "an older file the package does not name");

    const ProgramResult installed = Install("/", Package());
    ASSERT_EQ(0, installed.status) << installed.errors;

    EXPECT_EQ("2.0", ReadFile(Root() / app / "version.txt"));
    EXPECT_EQ("#!/bin/sh\n", ReadFile(Root() / app / "launcher"));
    // Checks that the execute bit set by chmod 0755 in the source survives the build and the
    // install.
    EXPECT_EQ(0, ::access((Root() / app / "MacOS" / "Product").c_str(), X_OK));
    // The bundle is replaced as a whole: what the new release no longer ships is gone.
    EXPECT_FALSE(fs::exists(Root() / app / "stale.txt"));

    // Each progress line needs one to three digits, a dot and one digit, for example
    // "installer:%42.5" or "installer:%100.0".
    const std::regex progress(R"(installer:%\d{1,3}\.\d)");
    std::vector<std::string> progressLines;
    std::istringstream lines(installed.output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("installer:%", 0) == 0)
        {
            EXPECT_TRUE(std::regex_match(line, progress)) << line;
            progressLines.push_back(line);
        }
    ASSERT_FALSE(progressLines.empty());
    // The run must end by reporting completion.
    EXPECT_EQ("installer:%100.0", progressLines.back());
}

TEST_F(PackageToolsTest, RefusesPackagesThatReachOutsideTheTarget)
{
    // Every package starts with a plain file that would be written first. The emptiness check
    // below therefore shows the whole package is refused before anything is written. Worked
    // example: with x -> ".", the link up -> "x/.." reads as "." but resolves to the parent of the
    // top. In the sub case, x -> sub first makes up -> "x/../.." resolve to the top. Relinking x
    // to "." then makes up resolve above it. In the chain, c -> "..", b -> c and a -> "b/../x" put
    // a one level above the top.
    const std::vector<std::vector<PackageEntry>> packages = {
        {{"Applications/ok.txt", "fine"}, {"../escaped.txt", "out"}},
        {{"Applications/ok.txt", "fine"}, {"Applications/../../escaped.txt", "out"}},
        {{"Applications/ok.txt", "fine"}, {(mFolder.Path("escaped.txt")).string(), "out"}},
        {{"Applications/ok.txt", "fine"}, {"Applications/link", "", "../../escaped.txt"}},
        {{"Applications/ok.txt", "fine"}, {"Applications/link", "", "/etc"}},
        // Links that stay inside when read as text, but not where the links before them lead.
        {{"Applications/ok.txt", "fine"}, {"x", "", "."}, {"up", "", "x/.."}},
        {{"Applications/ok.txt", "fine"}, {"Applications/x", "", ".."}, {"Applications/up", "", "x/../../escaped.txt"}},
        {{"Applications/ok.txt", "fine"},
         {"Applications/c", "", ".."},
         {"Applications/b", "", "c"},
         {"Applications/a", "", "b/../x"}},
        // ... or once a later link is in place.
        {{"Applications/ok.txt", "fine"}, {"up", "", "x/.."}, {"x", "", "."}},
        {{"Applications/sub/ok.txt", "fine"},
         {"Applications/x", "", "sub"},
         {"Applications/up", "", "x/../.."},
         {"Applications/x", "", "."}},
        {{"Applications/ok.txt", "fine"}, {"Applications/link", "", "."}, {"Applications/link/inside.txt", "in"}},
        {{"Applications/ok.txt", "fine"}, {"Applications/pipe", "", "", "fifo"}},
        {{"Applications/ok.txt", "fine"}, {"Applications/disk", "", "", "block special"}},
        {{"Applications/ok.txt", "fine"}, {"Applications/tty", "", "", "character special"}},
        {{"Applications/ok.txt", "fine"}, {"Applications/socket", "", "", "socket"}},
    };
    // The same Package() path is rewritten for each case. Root() needs no reset between cases
    // because it is expected to stay empty.
    for (std::size_t i = 0; i < packages.size(); ++i)
    {
        WritePackage(Package(), packages[i]);
        const ProgramResult result = Install("/", Package());
        EXPECT_NE(0, result.status) << "package " << i;
        EXPECT_NE(std::string::npos, result.errors.find("refused")) << result.errors;
        EXPECT_TRUE(fs::is_empty(Root())) << "package " << i << " wrote into the target";
        // This path is the one the absolute-name case writes to, so it catches that escape as well
        // as the climbing ones.
        EXPECT_FALSE(fs::exists(mFolder.Path("escaped.txt")));
    }
}

// Root's installer stays within bounds: names it would write are plain text, and a
// package gets no more space than it declares and the disk can spare.
TEST_F(PackageToolsTest, RefusesControlCharactersAndSizesBeyondTheDeclaredOrTheFreeSpace)
{
    // Each case pairs an entry with the error text expected for it.
    const struct
    {
        const char* what;
        std::vector<PackageEntry> entries;
        std::string error;
    } cases[] = {
        {"a line break in a name",
         {{"Applications/ok.txt", "fine"}, {"Applications/two\nlines.txt", "x"}},
         "control character"},
        {"a tab in a folder's name",
         {{"Applications/ok.txt", "fine"}, {"Applications/a\tb/c.txt", "x"}},
         "control character"},
        {"a line break in a link",
         {{"Applications/ok.txt", "fine"}, {"Applications/link", "", "ok\n.txt"}},
         "control character"},
        {"a file larger than it declares",
         {{"Applications/ok.txt", "fine"}, {"Applications/big.bin", std::string(1 << 20, 'x'), "", "", "16"}},
         "beyond its declared size"},
        {"more than the disk has free",
         {{"Applications/ok.txt", "fine", "", "", "1000000000000000"}},
         "bytes free less a reserve"},
    };
    // In the size case, the table of contents declares 16 bytes while the heap carries 1 << 20 =
    // 1048576. In the free-space case, a 4-byte file declares 10^15 bytes, so the refusal is
    // driven by the declared size rather than the contents.
    for (const auto& c : cases)
    {
        WritePackage(Package(), c.entries);
        const ProgramResult result = Install("/", Package());
        EXPECT_NE(0, result.status) << c.what;
        EXPECT_NE(std::string::npos, result.errors.find(c.error)) << c.what << ": " << result.errors;
        EXPECT_TRUE(fs::is_empty(Root())) << c.what << ": something was left in the target";
    }
}

TEST_F(PackageToolsTest, RefusesLinksThatLeaveThroughLinksAlreadyInTheTarget)
{
    WriteFile(Root() / "Applications" / "keep.txt", "keep");
    // This link points at Root() itself. Through it, "parent/../escaped.txt" resolves one level
    // above Root(), which can only be seen by following links already on disk.
    fs::create_symlink("..", Root() / "Applications" / "parent");
    WritePackage(Package(), {{"Applications/ok.txt", "fine"}, {"Applications/up", "", "parent/../escaped.txt"}});
    const ProgramResult refused = Install("/", Package());
    EXPECT_NE(0, refused.status);
    EXPECT_NE(std::string::npos, refused.errors.find("refused link that leaves the target")) << refused.errors;
    // symlink_status makes a dangling link at this path count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "Applications" / "up")));
    // The plain file is also absent, so the whole package was refused, not just the link.
    EXPECT_FALSE(fs::exists(Root() / "Applications" / "ok.txt"));

    // This link also passes through parent, but it resolves to Root()/Applications/keep.txt,
    // inside the target. Links through existing links are judged by where they lead, not refused
    // outright.
    WritePackage(Package(),
                 {{"Applications/ok.txt", "fine"}, {"Applications/top", "", "parent/Applications/keep.txt"}});
    const ProgramResult installed = Install("/", Package());
    EXPECT_EQ(0, installed.status) << installed.errors;
    EXPECT_EQ("keep", ReadFile(Root() / "Applications" / "top"));
}

TEST_F(PackageToolsTest, RefusesAMissingTargetPackageOrArguments)
{
    WritePackage(Package(), {{"Applications/ok.txt", "fine"}});
    // The failing calls cover a missing target folder, a relative target, a missing package, a
    // file that is not a xar archive, and a run with no -target.
    EXPECT_NE(0, Install("/missing-folder", Package()).status);
    EXPECT_NE(0, Install("relative", Package()).status);
    EXPECT_NE(0, Install("/", mFolder.Path("missing.pkg")).status);
    WriteFile(mFolder.Path("garbage.pkg"), "not a xar archive");
    EXPECT_NE(0, Install("/", mFolder.Path("garbage.pkg")).status);
    EXPECT_NE(0, RunProgram({Tool("installer"), "-pkg", Package().string()}).status);
    EXPECT_TRUE(fs::is_empty(Root()));
    // The same package then installs, so the earlier failures came from the arguments and not from
    // the package.
    EXPECT_EQ(0, Install("/", Package()).status);
    EXPECT_EQ("fine", ReadFile(Root() / "Applications" / "ok.txt"));
}
} // namespace
