// The installer killed, failing or out of space at any point of an install: the product
// is wholly the old one or wholly the new one, and what a killed run left goes next time.
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/archive/StagedInstall.h"
#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::PlatformTesting;
using Velmora::Platform::StagedInstall;

namespace
{
using Tree = std::map<std::string, std::string>; // relative path -> contents, "folder" or "-> target"

const fs::path kBundle = fs::path("Applications") / "Product.app";
const fs::path kLoose = fs::path("Library") / "Preferences" / "com.product.plist";

// What lies below folder, links not followed; staging folders left out.
Tree Snapshot(const fs::path& folder)
{
    Tree tree;
    boost::system::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error)))
        return tree;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
    {
        const std::string name = entry->path().lexically_relative(folder).string();
        if (name.rfind(StagedInstall::kStagingPrefix, 0) == 0)
        {
            entry.disable_recursion_pending();
            continue;
        }
        const fs::file_status status = fs::symlink_status(entry->path());
        tree[name] = fs::is_symlink(status)     ? "-> " + fs::read_symlink(entry->path()).string()
                     : fs::is_directory(status) ? std::string("folder")
                                                : ReadFile(entry->path());
    }
    return tree;
}

std::vector<std::string> StagingFolders(const fs::path& root)
{
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().rfind(StagedInstall::kStagingPrefix, 0) == 0)
            found.push_back(entry.path().filename().string());
    return found;
}

// A release of the product: a bundle of files big enough to take several writes each,
// and a loose file outside it.
void WriteRelease(const fs::path& folder, const std::string& version, bool withDropped)
{
    const fs::path contents = folder / kBundle / "Contents";
    WriteFile(contents / "Info.plist", "<version>" + version + "</version>");
    WriteFile(contents / "MacOS" / "Product", "#!/bin/sh\necho " + version + "\n");
    for (int i = 0; i < 4; ++i)
        WriteFile(contents / "Resources" / ("part" + std::to_string(i)), std::string(100000 + i, 'a' + i) + version);
    if (withDropped)
        WriteFile(contents / "Resources" / "dropped-in-2.0", version);
    fs::create_symlink("MacOS/Product", contents / "launcher");
    WriteFile(folder / kLoose, "<prefs>" + version + "</prefs>");
}

class StagedInstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteRelease(mFolder.Path("old"), "1.0", true);
        WriteRelease(mFolder.Path("new"), "2.0", false);
        for (const char* release : {"old", "new"})
        {
            const ProgramResult built = RunProgram({Tool("pkgbuild"), "--root", mFolder.Path(release).string(),
                                                    mFolder.Path(std::string(release) + ".pkg").string()});
            ASSERT_EQ(0, built.status) << built.errors;
        }
        mOld = {Snapshot(mFolder.Path("old") / kBundle), ReadFile(mFolder.Path("old") / kLoose)};
        mNew = {Snapshot(mFolder.Path("new") / kBundle), ReadFile(mFolder.Path("new") / kLoose)};
    }

    // Runs the installer of the build on a package, into root; the command line may
    // start with a program that runs it (strace).
    static ProgramResult Install(const fs::path& root, const fs::path& package,
                                 std::vector<std::string> line = std::vector<std::string>())
    {
        line.insert(line.end(), {Tool("installer"), "-verboseR", "-target", "/", "-pkg", package.string()});
        return RunProgram(line, std::vector<std::string>{"UPDATER_PLATFORM_ROOT=" + root.string()});
    }

    // Lays the old release out in root, as its package installs it.
    void InstallOld(const fs::path& root)
    {
        fs::remove_all(root);
        fs::create_directories(root);
        const ProgramResult result = Install(root, mFolder.Path("old.pkg"));
        ASSERT_EQ(0, result.status) << result.errors;
    }

    struct Product
    {
        Tree bundle;
        std::string loose;
    };

    // "bundle B, loose file L", each "old", "new" or "a mix".
    std::string StateOf(const fs::path& root) const
    {
        const Tree bundle = Snapshot(root / kBundle);
        const std::string loose = fs::exists(root / kLoose) ? ReadFile(root / kLoose) : "(missing)";
        return std::string("bundle ") +
               (bundle == mOld.bundle   ? "old"
                : bundle == mNew.bundle ? "new"
                                        : "a mix") +
               ", loose file " +
               (loose == mOld.loose   ? "old"
                : loose == mNew.loose ? "new"
                                      : "a mix");
    }

    TempFolder mFolder;
    Product mOld;
    Product mNew;
};

// How many times the installer calls each of the system calls that change files or
// folders, when it installs the new release over the old one undisturbed.
std::map<std::string, int> CallsThatChangeFiles(const std::string& trace)
{
    static const std::regex call(R"(^(?:\d+ +)?(\w+)\()");
    std::map<std::string, int> counts;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
        if (std::smatch match; std::regex_search(line, match, call))
            ++counts[match[1]];
    return counts;
}

// The calls that change files or folders. Opening a file to create it is left out: a
// kill there leaves what a kill as the file's first write does.
const char* const kChangingCalls =
    "pwrite64,write,ftruncate,fsync,fdatasync,fchmod,fchown,utimensat,mkdirat,renameat2,renameat,rename,unlinkat,"
    "symlinkat,linkat,flock";

// Every call that changes a file or folder, in turn: the installer is killed as it
// makes it, or the call fails. Both leave the product wholly old or wholly new (a kill
// after the last rename: new), a failure says so and leaves no staging folder, and the
// next install puts the new release in place and leaves no staging folder.
TEST_F(StagedInstallTest, KilledOrFailingAtAnyCallTheProductIsWhollyOldOrWhollyNew)
{
    ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "tools/install-deps.sh installs strace";
    const fs::path root = mFolder.Path("root");
    const fs::path trace = mFolder.Path("trace");
    const fs::path pristine = mFolder.Path("pristine");
    InstallOld(pristine);
    const auto resetToOld = [&] {
        fs::remove_all(root);
        fs::copy(pristine, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    resetToOld();
    const ProgramResult traced =
        Install(root, mFolder.Path("new.pkg"),
                {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(), "-e", std::string("trace=") + kChangingCalls});
    ASSERT_EQ(0, traced.status) << traced.errors;
    ASSERT_EQ("bundle new, loose file new", StateOf(root));
    const std::map<std::string, int> counts = CallsThatChangeFiles(ReadFile(trace));
    ASSERT_GT(counts.count("renameat2"), 0u) << ReadFile(trace);

    int points = 0;
    for (const auto& [name, count] : counts)
        for (int when = 1; when <= count; ++when)
            for (const char* fault : {"signal=SIGKILL", "error=EIO"})
            {
                resetToOld();
                const std::string point = name + " #" + std::to_string(when) + " " + fault;
                const std::string inject = "inject=" + name + ":" + fault + ":when=" + std::to_string(when);
                const ProgramResult broken =
                    Install(root, mFolder.Path("new.pkg"),
                            {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + name, "-e", inject});
                const std::string state = StateOf(root);
                EXPECT_EQ(std::string::npos, state.find("a mix")) << point << ": " << state;
                if (std::string(fault) == "error=EIO")
                {
                    // What the installer says is what happened.
                    EXPECT_EQ(broken.status == 0 ? "bundle new, loose file new" : "bundle old, loose file old", state)
                        << point << ", status " << broken.status;
                    EXPECT_TRUE(broken.status == 0 || StagingFolders(root).empty())
                        << point << " failed and left its staging folder";
                }

                const ProgramResult next = Install(root, mFolder.Path("new.pkg"));
                EXPECT_EQ(0, next.status) << point << ", next install: " << next.errors;
                EXPECT_EQ("bundle new, loose file new", StateOf(root)) << point << ", next install";
                EXPECT_TRUE(StagingFolders(root).empty()) << point << ", next install left " << StagingFolders(root)[0];
                ++points;
            }
    std::cout << "killed or failed at " << points << " points\n";
}
} // namespace

namespace
{
// A small tmpfs mounted for one test, unmounted at the end.
class SmallFileSystem
{
public:
    SmallFileSystem(const fs::path& where, const std::string& options) : mWhere(where)
    {
        fs::create_directories(where);
        mMounted = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (mMounted)
            ::umount2(mWhere.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mMounted; }

    // Free blocks and free inodes.
    std::pair<unsigned long, unsigned long> Free() const
    {
        struct statvfs info = {};
        ::statvfs(mWhere.c_str(), &info);
        return {info.f_bfree, info.f_ffree};
    }

private:
    fs::path mWhere;
    bool mMounted = false;
};
} // namespace

// The new release does not fit beside the old one: the install fails, the old product
// stays whole and nothing of the new one is left taking space.
TEST_F(StagedInstallTest, AFullFileSystemLeavesTheOldProductWholeAndNoTrace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs takes root";
    const struct
    {
        const char* what;
        std::string options;
    } cases[] = {
        {"out of space", "size=600k,mode=0755"},
        {"out of inodes", "size=16m,nr_inodes=24,mode=0755"},
    };
    for (const auto& c : cases)
    {
        const fs::path root = mFolder.Path("small");
        const SmallFileSystem small(root, c.options);
        ASSERT_TRUE(small.Mounted()) << c.what;
        const ProgramResult old = Install(root, mFolder.Path("old.pkg"));
        ASSERT_EQ(0, old.status) << c.what << ": " << old.errors;
        const auto before = small.Free();

        const ProgramResult result = Install(root, mFolder.Path("new.pkg"));
        EXPECT_NE(0, result.status) << c.what;
        EXPECT_EQ("bundle old, loose file old", StateOf(root)) << c.what << ": " << result.errors;
        EXPECT_TRUE(StagingFolders(root).empty()) << c.what;
        EXPECT_EQ(before, small.Free()) << c.what << ": the failed install left something behind";
    }
}

// An older release, even one its maker signed, is not installed over a newer one: an
// installed bundle is replaced only by one whose version is greater.
TEST_F(StagedInstallTest, AnInstalledBundleIsReplacedOnlyByANewerOne)
{
    const fs::path root = mFolder.Path("versions");
    fs::create_directories(root);
    const fs::path bundle = fs::path("Applications") / "Versioned.app";
    const auto install = [&](const std::string& version) {
        const fs::path source = mFolder.Path("release-" + version);
        WriteFile(source / bundle / "Contents" / "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
                  "<string>" +
                      version + "</string></dict></plist>\n");
        WriteFile(source / bundle / "Contents" / "version.txt", version);
        const fs::path package = mFolder.Path(version + ".pkg");
        EXPECT_EQ(0, RunProgram({Tool("pkgbuild"), "--root", source.string(), package.string()}).status);
        return Install(root, package);
    };
    ASSERT_EQ(0, install("3.0").status);
    const struct
    {
        std::string version;
        bool installs;
        std::string installed; // the version installed afterwards
    } offers[] = {{"2.0", false, "3.0"},
                  {"3.0", false, "3.0"},
                  {"3.10", true, "3.10"},
                  {"3.9", false, "3.10"},
                  {"03.10.0", false, "3.10"}};
    for (const auto& offer : offers)
    {
        const ProgramResult result = install(offer.version);
        EXPECT_EQ(offer.installs, result.status == 0) << offer.version << ": " << result.errors;
        EXPECT_TRUE(offer.installs || result.errors.find("is not newer than the installed") != std::string::npos)
            << offer.version << ": " << result.errors;
        EXPECT_EQ(offer.installed, ReadFile(root / bundle / "Contents" / "version.txt")) << offer.version;
        EXPECT_TRUE(StagingFolders(root).empty()) << offer.version;
    }
}
