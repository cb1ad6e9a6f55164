/*
 * Checks how Installer works out its update status from the local and latest version strings, the
 * installer file and the confirm file that sits next to it, and how it writes that confirm file.
 * The ComputeStatus test builds each case's entries in a fresh temporary folder with MakeEntry and
 * points an Installer at them with SetURLAndFile. It seeds a starting status with SetStatus, runs
 * ComputeStatus, then reads back the status, the resume offset and whether the confirm file is
 * still there. Other tests check the confirm file's name and exact JSON text, the error thrown
 * when it cannot be written, root refusing to write into a folder another user owns, and the state
 * set by each constructor and by Init.
 */
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitFor.h"
#include "updatemanager/src/resources/Installer.h"

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;
using Velmora::Testing::LogCapture;
using Velmora::Testing::ReadFile;
using Velmora::Testing::TempFolder;

namespace
{
constexpr Velmora::Digest::Algorithm kMd5 = Velmora::Digest::Algorithm::kMd5;
constexpr Velmora::Digest::Algorithm kSha256 = Velmora::Digest::Algorithm::kSha256;
// Five GiB plus three bytes, so the length needs more than 32 bits; keeping only the low 32 bits
// leaves 1 GiB + 3, which is 1073741827.
constexpr std::uint64_t kOverFourGiB = (5ull << 30) + 3;

// Kind of entry MakeEntry puts at a path; the folder, the link to itself and the pipe make
// removing, examining or reading the confirm file fail in the ways the ComputeStatus rows expect.
enum class Entry
{
    kAbsent,
    kFile,
    kFolder,
    kSelfLink,
    kFifo,
};

// Makes the entry at path; a file holds content, extended with zeros (sparse) to size.
void MakeEntry(const fs::path& path, Entry entry, const std::string& content, std::uint64_t size)
{
    switch (entry)
    {
    case Entry::kAbsent:
        return;
    case Entry::kFile:
        // The temporary ofstream is flushed and closed at the end of this statement, so
        // resize_file below sees the written bytes.
        std::ofstream(path.string(), std::ios::binary) << content;
        // resize_file extends the file with a hole, so the 5 GiB row takes almost no disk space;
        // content longer than size is never cut down.
        if (size > content.size())
            fs::resize_file(path, size);
        return;
    case Entry::kFolder:
        // The entry inside keeps the folder non-empty, so it cannot be removed the way an empty
        // folder or a file would be.
        fs::create_directories(path / "inside");
        return;
    case Entry::kSelfLink:
        // Following a link whose target is itself fails with too many levels of links, but
        // symlink_status still reports the link as present.
        fs::create_symlink(path, path);
        return;
    case Entry::kFifo:
        // A fatal assertion in a void helper only returns from MakeEntry; the calling test carries
        // on with the next steps.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        return;
    }
}

// One ComputeStatus case: the starting status, the two versions, how the installer and confirm
// entries are made, and the expected status, resume offset, survival of the confirm file and log
// text.
struct StatusRow
{
    std::string name;
    UpdateStatus before;
    std::string local;
    std::string latest;
    Entry installer;
    std::uint64_t installerSize;
    Entry confirm;
    std::string confirmContent;
    UpdateStatus after;
    // Expected GetStartingPosition, the byte count of a partial installer to resume from; 0 where
    // no resume is expected.
    std::uint64_t startingPosition;
    // Whether anything is still at the confirm path afterwards; stale confirm files are expected
    // to be removed unless removal fails.
    bool confirmSurvives;
    std::string message; // logged when not empty
};
} // namespace

TEST(InstallerTest, ComputeStatus)
{
    // Sizes written as decimal text so they can be spliced into confirm-file JSON; bigLow32 is
    // what a 32-bit size field would hold for the same 5 GiB file.
    const std::string big = std::to_string(kOverFourGiB);
    const std::string bigLow32 = std::to_string(kOverFourGiB & 0xffffffffu);
    // An empty latest version, or one that packs to 0, gives kUnknown, and kDownloadInProgress is
    // kept as it is. When an update is due and the installer is a regular file, only a confirm
    // file that parses, records a size equal to the file's non-zero length and holds a sha256
    // gives kInstallerAvailable. Every other such row expects kDownloadPaused at the file's length
    // and the confirm file removed, unless removal fails. The size 18446744073709552616 is 2^64 +
    // 1000, so a parse that wrapped would match the 1000-byte file.
    const StatusRow rows[] = {
        {"empty latest version", kUnknown, "1.0", "", Entry::kFile, 1000, Entry::kFile, R"({"size": "1"})", kUnknown, 0,
         true, ""},
        {"latest version that converts to 0", kError, "", "2.0.0.70000", Entry::kFile, 1000, Entry::kAbsent, "",
         kUnknown, 0, false, ""},
        {"equal versions", kUnknown, "1.2.3", "1.2.3", Entry::kAbsent, 0, Entry::kAbsent, "", kUpToDate, 0, false, ""},
        {"newer local version", kUnknown, "2.0", "1.9.9", Entry::kFile, 1000, Entry::kAbsent, "", kUpToDate, 0, false,
         ""},
        {"running download", kDownloadInProgress, "1.0", "2.0", Entry::kFile, 1000, Entry::kAbsent, "",
         kDownloadInProgress, 0, false, ""},
        {"no installer file, confirm file left", kUnknown, "1.0", "2.0", Entry::kAbsent, 0, Entry::kFile,
         R"({"size": "1000"})", kUpdateNeeded, 0, true, ""},
        {"partial file", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kAbsent, "", kDownloadPaused, 1000, false,
         ""},
        {"confirmed file", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile,
         "{\n    \"size\": \"1000\",\n    \"checksum\": \"abc\",\n    \"sha256\": \"def\"\n}\n", kInstallerAvailable, 0,
         true, ""},
        {"confirmed without the SHA-256 the install needs", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile,
         R"({"size": "1000", "checksum": "abc"})", kDownloadPaused, 1000, false, ""},
        {"size as a JSON number", kUnknown, "", "2.0", Entry::kFile, 1000, Entry::kFile,
         R"({"checksum": 1, "size": 1000, "sha256": "def"})", kInstallerAvailable, 0, true, ""},
        {"recorded size differs", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile, R"({"size": "999"})",
         kDownloadPaused, 1000, false, ""},
        {"confirm file not JSON", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile, "size=1000",
         kDownloadPaused, 1000, false, "Error reading confirm file "},
        {"confirm file truncated", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile, R"({"size": "10)",
         kDownloadPaused, 1000, false, "Error reading confirm file "},
        {"confirm file without size", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile,
         R"({"checksum": "abc"})", kDownloadPaused, 1000, false, ""},
        {"size that is not an unsigned integer", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile,
         R"({"size": "1000abc"})", kDownloadPaused, 1000, false, ""},
        {"negative size", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile, R"({"size": -1000})",
         kDownloadPaused, 1000, false, ""},
        {"fractional size", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile, R"({"size": 1000.0})",
         kDownloadPaused, 1000, false, ""},
        {"size that is an object", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile,
         R"({"size": {"size": "1000"}})", kDownloadPaused, 1000, false, ""},
        {"size beyond 64 bits", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile,
         R"({"size": "18446744073709552616"})", kDownloadPaused, 1000, false, ""},
        {"confirm file that is a JSON array", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile, "[1000]",
         kDownloadPaused, 1000, false, ""},
        {"confirm file too large", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile,
         R"({"size": "1000", "pad": ")" + std::string(Installer::kMaxConfirmFileSize, 'p') + "\"}", kDownloadPaused,
         1000, false, "Error reading confirm file "},
        {"confirm file nested too deep", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFile,
         R"({"size": "1000", "x": )" + std::string(10000, '['), kDownloadPaused, 1000, false,
         "Error reading confirm file "},
        {"empty file never confirmed", kUnknown, "1.0", "2.0", Entry::kFile, 0, Entry::kFile, R"({"size": "0"})",
         kDownloadPaused, 0, false, ""},
        {"file over 4 GiB confirmed", kUnknown, "1.0", "2.0", Entry::kFile, kOverFourGiB, Entry::kFile,
         R"({"sha256": "def", "size": ")" + big + "\"}", kInstallerAvailable, 0, true, ""},
        {"file over 4 GiB, size recorded in 32 bits", kUnknown, "1.0", "2.0", Entry::kFile, kOverFourGiB, Entry::kFile,
         R"({"size": ")" + bigLow32 + "\"}", kDownloadPaused, kOverFourGiB, false, ""},
        {"confirm file that is a pipe", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFifo, "", kDownloadPaused,
         1000, false, "Error reading confirm file "},
        {"confirm file that cannot be removed", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kFolder, "",
         kDownloadPaused, 1000, true, "Failed to remove "},
        {"confirm file that cannot be examined", kUnknown, "1.0", "2.0", Entry::kFile, 1000, Entry::kSelfLink, "",
         kDownloadPaused, 1000, true, "Failed to check file existence. ("},
        {"installer file that cannot be examined", kUnknown, "1.0", "2.0", Entry::kSelfLink, 0, Entry::kAbsent, "",
         kUpdateNeeded, 0, false, "Failed to check file existence. ("},
        {"installer path is a folder", kUnknown, "1.0", "2.0", Entry::kFolder, 0, Entry::kAbsent, "", kError, 0, false,
         "Failed to measure "},
    };

    for (const StatusRow& row : rows)
    {
        // Puts the row name on every failure message from this iteration.
        SCOPED_TRACE(row.name);
        // A fresh folder for each row, so entries from one case never reach the next.
        TempFolder folder;
        const fs::path file = folder.Path("Product.dmg");
        const fs::path confirm = folder.Path("Product.dmg.confirm");
        // The installer is always made with empty content and then resized, so its length is
        // installerSize and every byte is zero.
        MakeEntry(file, row.installer, "", row.installerSize);
        // The confirm file gets its content exactly as written, with no padding.
        MakeEntry(confirm, row.confirm, row.confirmContent, 0);

        LogCapture log;
        // Only the update_manager channel is captured, and its messages are checked after Finish.
        log.Enable("update_manager");
        Installer installer;
        installer.SetURLAndFile("http://127.0.0.1/Product.dmg", file);
        // Setting a starting status first lets rows check which statuses ComputeStatus keeps, such
        // as kDownloadInProgress.
        installer.SetStatus(row.before);
        installer.ComputeStatus(row.local, row.latest);
        EXPECT_EQ(installer.GetStatus(), row.after);
        EXPECT_EQ(installer.GetStartingPosition(), row.startingPosition);
        // symlink_status does not follow links, so a self-link or a folder left at the confirm
        // path still counts as present.
        EXPECT_EQ(fs::exists(fs::symlink_status(confirm)), row.confirmSurvives);
        log.Finish();
        if (!row.message.empty())
        {
            // The second Finish call is only there to print the captured log when the check fails.
            EXPECT_TRUE(log.Contains(row.message)) << log.Finish();
        }
    }
}

TEST(InstallerTest, ConfirmFileNameKeepsTheInstallerExtension)
{
    Installer installer;
    // The path need not exist; the confirm name is the whole installer file name with .confirm
    // appended, not a replaced extension.
    installer.SetURLAndFile("http://127.0.0.1/Product.dmg", "/Users/x/Downloads/Product.dmg");
    EXPECT_EQ(installer.GetConfirmFile(), fs::path("/Users/x/Downloads/Product.dmg.confirm"));
    EXPECT_STREQ(Installer::kConfirmExtension, ".confirm");
    EXPECT_STREQ(Installer::kTemporaryFileExtension, ".download");
}

TEST(InstallerTest, ConfirmDownloadWritesTheFileByteForByte)
{
    TempFolder folder;
    const fs::path file = folder.Write("Product.dmg", "hello");
    Installer installer;
    installer.SetURLAndFile("http://127.0.0.1/Product.dmg", file);

    // With an empty digest list a checksum entry is still written next to the 5-byte size. The
    // size is written as a JSON string, in four-space indented layout with a trailing newline, and
    // compared byte for byte.
    installer.ConfirmDownload({});
    EXPECT_EQ(ReadFile(installer.GetConfirmFile()),
              "{\n    \"size\": \"5\",\n    \"checksum\": \"5d41402abc4b2a76b9719d911017c592\"\n}\n");

    // A supplied MD5 value is written as the checksum exactly as given, and each call rewrites the
    // whole file.
    installer.ConfirmDownload({{kMd5, "abc"}});
    EXPECT_EQ(ReadFile(installer.GetConfirmFile()), "{\n    \"size\": \"5\",\n    \"checksum\": \"abc\"\n}\n");

    // Quotes and backslashes in the value come out escaped as JSON requires.
    installer.ConfirmDownload({{kMd5, "a\"b\\c"}});
    EXPECT_EQ(ReadFile(installer.GetConfirmFile()), "{\n    \"size\": \"5\",\n    \"checksum\": \"a\\\"b\\\\c\"\n}\n");

    // ConfirmDownload leaves the status untouched; only the ComputeStatus run afterwards turns the
    // confirmed file, now with a sha256, into kInstallerAvailable.
    installer.SetStatus(kDownloadInProgress);
    installer.ConfirmDownload({{kMd5, "abc"}, {kSha256, "def"}});
    EXPECT_EQ(installer.GetStatus(), kDownloadInProgress);
    installer.SetStatus(kUnknown);
    installer.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kInstallerAvailable);
}

TEST(InstallerTest, ConfirmDownloadReportsAnUnwritableConfirmFile)
{
    TempFolder folder;
    Installer installer;
    // The folder that should hold the installer does not exist, so the confirm file cannot be
    // written.
    installer.SetURLAndFile("http://127.0.0.1/Product.dmg", folder.Path("missing/Product.dmg"));
    EXPECT_THROW(installer.ConfirmDownload({{kMd5, "abc"}}), std::runtime_error);
    // The failure is reported only by the thrown error; the missing folder is not created along
    // the way.
    EXPECT_FALSE(boost::filesystem::exists(folder.Path("missing")));
}

// A root updater run with another user's HOME: that user swaps a link in at the confirm
// file's name, again and again, to redirect root's write into a file only root may change.
// Root writes nothing in a folder another user can change, and the file stays as it was.
TEST(InstallerTest, AsRootTheConfirmFileIsNotWrittenWhereAnotherUserCanRedirectIt)
{
    // Only root's write matters here, so runs by other users skip.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the attack is on root's write";
    TempFolder folder;
    const boost::filesystem::path rootOnly = folder.Write("root-only", "root's own\n");
    // Owned by root with mode 0600, so a change to this file could only come from the Installer's
    // own write.
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0600), 0);
    const boost::filesystem::path downloads = folder.Path("Downloads");
    boost::filesystem::create_directories(downloads);
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Downloads belongs to nobody, so a process with that user's rights can replace entries in it.
    ASSERT_EQ(::chown(downloads.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const boost::filesystem::path installerFile = folder.Write("Downloads/Product.dmg", "installer");

    const std::string confirm = (downloads / "Product.dmg.confirm").string();
    Velmora::Platform::ChildProcess attacker;
    Velmora::Platform::ChildProcess::Setup setup;
    // setpriv drops to nobody with no extra groups before the shell loop, which uses ln -sfn to
    // keep putting a fresh link to the root-only file at the confirm name.
    setup.arguments = {"/usr/bin/setpriv",
                       "--reuid=nobody",
                       "--regid=nogroup",
                       "--clear-groups",
                       "/bin/sh",
                       "-c",
                       "while :; do ln -sfn " + rootOnly.string() + " " + confirm + "; done"};
    std::string error;
    ASSERT_TRUE(attacker.Start(setup, &error)) << error;
    // Checks every millisecond, for up to 30 seconds, until the link first appears, so the writes
    // below race a loop that is already running.
    ASSERT_TRUE(Velmora::Testing::WaitFor([&] { return boost::filesystem::is_symlink(confirm); },
                                          std::chrono::seconds(30), std::chrono::milliseconds(1)));

    Installer installer;
    installer.SetURLAndFile("http://127.0.0.1/Product.dmg", installerFile);
    int refused = 0;
    // Two hundred tries give the loop many chances to swap the link in between the Installer's
    // checks and its write.
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        try
        {
            installer.ConfirmDownload({{kMd5, "abc"}});
        }
        catch (const std::runtime_error&)
        {
            // Each refusal must show up as a thrown runtime_error; any other outcome is not
            // counted.
            ++refused;
        }
    }
    ::kill(attacker.Pid(), SIGKILL);
    attacker.Wait();

    // Every attempt must be refused, whether or not the link was in place at that moment, and the
    // root-only file must keep its bytes.
    EXPECT_EQ(refused, 200);
    EXPECT_EQ(ReadFile(rootOnly), "root's own\n");
}

TEST(InstallerTest, ConstructionAndInit)
{
    const Installer fresh;
    EXPECT_FALSE(fresh.IsInitialized());
    // A default-built Installer reports kError, progress -1 and no URL or file until it is
    // initialised.
    EXPECT_EQ(fresh.GetStatus(), kError);
    EXPECT_EQ(fresh.GetProgress(), -1.0);
    EXPECT_EQ(fresh.GetStartingPosition(), 0u);
    EXPECT_TRUE(fresh.GetDownloadURL().empty());
    EXPECT_TRUE(fresh.GetFile().empty());

    TempFolder folder;
    const fs::path file = folder.Write("Product.dmg", std::string(1000, 'x'));
    const Installer withoutVersions("http://127.0.0.1/Product.dmg", file, kUpdateNeeded);
    EXPECT_TRUE(withoutVersions.IsInitialized());
    // Without version strings the three-argument constructor does not keep kUpdateNeeded but
    // reports kUnknown, while kDownloadInProgress is kept.
    EXPECT_EQ(withoutVersions.GetStatus(), kUnknown);
    EXPECT_EQ(Installer("u", file, kDownloadInProgress).GetStatus(), kDownloadInProgress);

    const Installer withVersions("http://127.0.0.1/Product.dmg", file, kUnknown, "1.0", "2.0");
    // With versions 1.0 and 2.0 the constructor computes the status: the 1000-byte file with no
    // confirm file becomes a paused download resuming at byte 1000.
    EXPECT_EQ(withVersions.GetStatus(), kDownloadPaused);
    EXPECT_EQ(withVersions.GetStartingPosition(), 1000u);
    EXPECT_EQ(withVersions.GetDownloadURL(), "http://127.0.0.1/Product.dmg");

    Installer record;
    record.SetSilent(true);
    // Init on a default-built object behaves like the five-argument constructor: equal versions
    // give kUpToDate, and progress stays -1.
    record.Init("http://127.0.0.1/Product.dmg", file, kUnknown, "2.0", "2.0");
    EXPECT_TRUE(record.IsInitialized());
    EXPECT_EQ(record.GetStatus(), kUpToDate);
    EXPECT_EQ(record.GetProgress(), -1.0);

    // The copy carries over the status, the starting position and the file.
    const Installer copy(withVersions);
    EXPECT_EQ(copy.GetStatus(), kDownloadPaused);
    EXPECT_EQ(copy.GetStartingPosition(), 1000u);
    EXPECT_EQ(copy.GetFile(), file);
}
