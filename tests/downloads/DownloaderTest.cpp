/*
 * Drives DownloaderBackgrounder against a loopback HTTP server that serves an 82043-byte pattern,
 * checking final states, the bytes on disk, the streamed MD5 and the log lines. Each test gets a
 * fresh job, a temp folder and a server route serving the whole file. Request builds the Data:
 * URL, target, checksum, full size and the offset the file should already hold. Run starts a
 * transfer and polls HasStopped. Messages destroys the job before closing the capture, so the
 * worker's exit line is included. Cases cover Range resumes, restarts, stops, cut or reset
 * connections, checksum rules and URL schemes.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/downloads/TestData.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitFor.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Velmora::Testing::ClosedPort;
using Velmora::Testing::HttpReply;
using Velmora::Testing::LogCapture;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::Md5Of;
using Velmora::Testing::Pattern;
using Velmora::Testing::ReadFile;
using Velmora::Testing::TempFolder;
using Velmora::Testing::WaitFor;
using Velmora::UpdateManager::Check;
using Velmora::UpdateManager::DownloaderBackgrounder;
using Data = DownloaderBackgrounder::Data;

namespace
{
// Gives 0 for a missing file instead of throwing, so polls can start before the worker creates the
// target.
std::int64_t SizeOf(const fs::path& file)
{
    boost::system::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// Compares file contents without printing them.
testing::AssertionResult HasContent(const fs::path& file, const std::string& expected)
{
    const std::string actual = ReadFile(file);
    if (actual == expected)
        return testing::AssertionSuccess();
    // Because std::mismatch stops at the shorter end, a truncated file reports its own length as
    // the first difference.
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return testing::AssertionFailure() << file << " holds " << actual.size() << " bytes, " << expected.size()
                                       << " expected; first difference at byte " << (mismatch.first - actual.begin());
}

// Matches whole log lines exactly, not substrings.
bool Contains(const std::vector<std::string>& messages, const std::string& message)
{
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// Some log lines quote the path and others print it bare, so each expectation picks Quoted or
// string() to match.
std::string Quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

class DownloaderTest : public ::testing::Test
{
protected:
    // Later tests replace this route when they need a stall, a cut or a scripted reply.
    void SetUp() override
    {
        log.Enable("download");
        // The name passed here reappears in the worker's start and exit lines as
        // "Threadsoft/SKU-1".
        job = std::make_unique<DownloaderBackgrounder>("soft/SKU-1");
        server.ServeFile("/installer.dmg", source);
    }

    // The expected size is always the full content size, whatever the offset.
    Data Request(std::int64_t offset, const std::string& checksum, const fs::path& file) const
    {
        return {server.Url("/installer.dmg"), file.string(), checksum, static_cast<std::int64_t>(content.size()),
                offset};
    }

    Data Request(std::int64_t offset, const std::string& checksum) const { return Request(offset, checksum, target); }

    // Starts the download and waits for its final state.
    int Run(const Data& data)
    {
        job->StartDownload(data);
        // Polls every millisecond for up to a minute. On a timeout the expectation fails, but the
        // state is still returned and checked.
        EXPECT_TRUE(WaitFor([&] { return job->HasStopped(); }, 60s, 1ms));
        return job->GetState();
    }

    // Ends the worker, then returns every message logged.
    std::vector<std::string> Messages()
    {
        // The job is reset first so its worker finishes and logs before the capture closes. After
        // this call, job is null and must not be used.
        job.reset();
        log.Finish();
        return log.Messages();
    }

    // Needs at least one recorded request, because back() reads the latest one.
    std::string LastRange() const { return server.Requests().back().Header("Range"); }

    // Runs a transfer from the offset that the server stalls after the given number of
    // body bytes, stops it there and returns the size of the file kept.
    std::int64_t RunAndStop(std::int64_t offset, std::size_t stallAfter)
    {
        // The reply holds after stallAfter body bytes. The stop is requested before the stall is
        // released, so the job stops mid-transfer instead of finishing.
        HttpReply stall;
        stall.stallAfter = stallAfter;
        server.ServeFile("/installer.dmg", source, stall);
        job->StartDownload(Request(offset, md5));
        // Waiting for offset+stallAfter bytes, for example 0+20000 and then first+20000, proves
        // the stall point was reached before stopping.
        EXPECT_TRUE(WaitFor([&] { return SizeOf(target) >= offset + static_cast<std::int64_t>(stallAfter); }, 60s,
                            1ms));
        job->StopDownload(false);
        server.ReleaseStalls();
        EXPECT_TRUE(WaitFor([&] { return job->HasStopped(); }, 60s, 1ms));
        EXPECT_EQ(job->GetState(), DownloaderBackgrounder::kStopped);
        // Restores the plain route so the next run gets an unstalled reply.
        server.ServeFile("/installer.dmg", source);
        return SizeOf(target);
    }

    // The checksum the job computed while the file arrived against a fresh reading of the file.
    testing::AssertionResult StreamedChecksumIsTheFiles() const
    {
        // ComputeChecksum rereads the whole file. Agreement with GetChecksum shows the hash built
        // during the transfer covered both the kept prefix and the new bytes.
        const std::string fresh = Check::ComputeChecksum(target);
        if (job->GetChecksum() == fresh && fresh == md5)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "streamed " << job->GetChecksum() << ", file " << fresh << ", expected "
                                           << md5;
    }

    LogCapture log; // outlives the job, whose worker logs
    TempFolder folder;
    LoopbackHttpServer server;
    // At 82043 bytes, the offsets 1000, 20000 and 30000 all fall inside the file.
    const std::string content = Pattern(10 * 8192 + 123);
    const std::string md5 = Md5Of(content);
    // Declared after folder and content, since members initialize in declaration order and Write
    // needs both.
    const fs::path source = folder.Write("source.bin", content);
    const fs::path target = folder.Path("installer.dmg");
    std::unique_ptr<DownloaderBackgrounder> job;
};
} // namespace

TEST_F(DownloaderTest, DownloadsAndVerifiesAFile)
{
    EXPECT_EQ(job->GetState(), DownloaderBackgrounder::kIdle);
    // A fresh transfer sends no Range header. The checksum line is logged even when the checksum
    // matches.
    EXPECT_EQ(Run(Request(0, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_EQ(job->GetChecksum(), md5);
    EXPECT_DOUBLE_EQ(job->GetProgress(), 1.0);
    EXPECT_FALSE(server.Requests().back().HasHeader("Range"));

    const std::string size = std::to_string(content.size());
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "ActiveDownloader Start Threadsoft/SKU-1",
                              "HttpDownload Start " + server.Url("/installer.dmg") + " -> " + Quoted(target) +
                                  " (expected size: " + size + ", checksum: " + md5,
                              "Download complete (" + Quoted(target) + ")",
                              "Checksum : '" + md5 + "'. Expected: '" + md5 + "'",
                              "ActiveDownloader Exit Threadsoft/SKU-1",
                          }));
}

TEST_F(DownloaderTest, ResumesAPartialFileWithARange)
{
    // A 1000-byte prefix that agrees with offset 1000 is kept, and only bytes=1000- is requested.
    folder.Write("installer.dmg", content.substr(0, 1000));
    EXPECT_EQ(Run(Request(1000, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_EQ(LastRange(), "bytes=1000-");
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_DOUBLE_EQ(job->GetProgress(), 1.0);
}

TEST_F(DownloaderTest, StartsOverWhenTheFileDisagreesWithTheOffset)
{
    // 600 bytes on disk against offset 1000 make the job drop the file and request it whole.
    folder.Write("installer.dmg", std::string(600, 'x'));
    EXPECT_EQ(Run(Request(1000, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_FALSE(server.Requests().back().HasHeader("Range"));
    EXPECT_TRUE(HasContent(target, content));
}

TEST_F(DownloaderTest, ACompleteFileIsVerifiedWithoutTransfer)
{
    folder.Write("installer.dmg", content);
    const auto offset = static_cast<std::int64_t>(content.size());
    // With the offset at the full size, the job still asks for bytes=82043- and completes on the
    // file it already has.
    EXPECT_EQ(Run(Request(offset, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_EQ(LastRange(), "bytes=" + std::to_string(offset) + "-");
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_EQ(job->GetChecksum(), md5);
}

TEST_F(DownloaderTest, StartsOverWhenTheServerIgnoresTheRange)
{
    // The scripted reply sends the whole body regardless of Range. The job must rewrite from byte
    // 0 rather than append to the 1000 placeholder bytes.
    HttpReply whole;
    whole.body = content;
    server.Script("/installer.dmg", whole);
    folder.Write("installer.dmg", std::string(1000, 'x'));
    EXPECT_EQ(Run(Request(1000, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_EQ(LastRange(), "bytes=1000-");
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_DOUBLE_EQ(job->GetProgress(), 1.0);
}

TEST_F(DownloaderTest, StopWithoutWaitingKeepsTheBytesForAResume)
{
    HttpReply stall;
    stall.stallAfter = 20000;
    server.ServeFile("/installer.dmg", source, stall);
    job->StartDownload(Request(0, md5));
    // 16384 bytes is below the 20000-byte stall, so the state check lands mid-transfer.
    ASSERT_TRUE(WaitFor([&] { return SizeOf(target) >= 2 * 8192; }, 60s, 1ms));
    ASSERT_EQ(job->GetState(), DownloaderBackgrounder::kDownloading);
    job->StopDownload(false);
    server.ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return job->HasStopped(); }, 60s, 1ms));
    EXPECT_EQ(job->GetState(), DownloaderBackgrounder::kStopped);

    const std::int64_t kept = SizeOf(target);
    EXPECT_LT(kept, static_cast<std::int64_t>(content.size()));
    // The kept bytes are a true prefix of the content and serve as the next offset.
    EXPECT_TRUE(HasContent(target, content.substr(0, kept)));

    server.ServeFile("/installer.dmg", source);
    EXPECT_EQ(Run(Request(kept, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_EQ(LastRange(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(HasContent(target, content));
}

TEST_F(DownloaderTest, AStopRequestedWhileIdleIsIgnored)
{
    // Stops issued before any start leave nothing behind that would cancel the next transfer.
    job->StopDownload(false);
    job->StopDownload(true);
    EXPECT_EQ(Run(Request(0, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
}

TEST_F(DownloaderTest, AResetConnectionLeavesAResumableDownload)
{
    HttpReply reset;
    reset.cutAfter = 30000;
    reset.resetOnCut = true;
    server.ServeFile("/installer.dmg", source, reset);
    // A reset after at most 30000 bytes ends in kStopped, not a failure, and keeps a prefix that
    // resumes to the full file.
    EXPECT_EQ(Run(Request(0, md5)), DownloaderBackgrounder::kStopped);
    const std::int64_t kept = SizeOf(target);
    EXPECT_LE(kept, 30000);
    EXPECT_TRUE(HasContent(target, content.substr(0, kept)));

    server.ServeFile("/installer.dmg", source);
    EXPECT_EQ(Run(Request(kept, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
}

TEST_F(DownloaderTest, ABodyClosedEarlyFailsTheSizeCheckAndResumes)
{
    HttpReply cut;
    cut.cutAfter = 30000;
    server.ServeFile("/installer.dmg", source, cut);
    // A clean close after exactly 30000 bytes fails the size check, yet those bytes stay and
    // become the next offset.
    EXPECT_EQ(Run(Request(0, md5)), DownloaderBackgrounder::kDownloadFailed);
    EXPECT_EQ(SizeOf(target), 30000);

    server.ServeFile("/installer.dmg", source);
    EXPECT_EQ(Run(Request(30000, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_TRUE(Contains(Messages(), "The size of " + target.string() + " is 30000 while " +
                                         std::to_string(content.size()) + " is expected"));
}

TEST_F(DownloaderTest, ARefusedConnectionLeavesAResumableDownload)
{
    Data data = Request(0, md5);
    data.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/installer.dmg";
    // A refused connection also ends in kStopped, and the job still logs its completion line.
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kStopped);
    EXPECT_TRUE(Contains(Messages(), "Download complete (" + Quoted(target) + ")"));
}

TEST_F(DownloaderTest, AnUnacceptedStatusFails)
{
    Data data = Request(0, md5);
    data.url = server.Url("/missing.dmg");
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed);
    // The missing route gives an unaccepted status. The target ends up absent or empty, and SizeOf
    // reports 0 for both.
    EXPECT_EQ(SizeOf(target), 0);
}

TEST_F(DownloaderTest, VerificationOfTheChecksum)
{
    struct Case
    {
        std::string file;
        std::string expected;
        int state;
        std::string message;
    };
    std::string upper = md5;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The comparison is case-sensitive, so an upper-cased checksum fails. An empty checksum skips
    // verification and the download completes.
    const std::vector<Case> cases = {
        {"right.dmg", md5, DownloaderBackgrounder::kCompleted, ""},
        {"wrong.dmg", Md5Of("other"), DownloaderBackgrounder::kDownloadFailed, "Bad checksum for "},
        {"upper.dmg", upper, DownloaderBackgrounder::kDownloadFailed, "Bad checksum for "},
        {"none.dmg", "", DownloaderBackgrounder::kCompleted, "No expected checksum for "},
    };
    for (const Case& each : cases)
    {
        EXPECT_EQ(Run(Request(0, each.expected, folder.Path(each.file))), each.state) << each.file;
        EXPECT_TRUE(HasContent(folder.Path(each.file), content));
    }
    // All four runs log into one capture, so the per-file lines are checked after the loop.
    const std::vector<std::string> messages = Messages();
    EXPECT_TRUE(Contains(messages, "Bad checksum for " + folder.Path("wrong.dmg").string()));
    EXPECT_TRUE(Contains(messages, "Bad checksum for " + folder.Path("upper.dmg").string()));
    EXPECT_TRUE(Contains(messages, "Checksum : '" + md5 + "'. Expected: '" + upper + "'"));
    EXPECT_TRUE(
        Contains(messages, "No expected checksum for " + folder.Path("none.dmg").string() + ". Can't verify download."));
    EXPECT_FALSE(Contains(messages, "Bad checksum for " + folder.Path("right.dmg").string()));
}

TEST_F(DownloaderTest, WithoutAnAnnouncedSizeOnlyTheChecksumDecides)
{
    HttpReply unannounced;
    unannounced.body = content;
    unannounced.framing = HttpReply::Framing::kNoContentLength;
    server.Script("/installer.dmg", unannounced);
    EXPECT_EQ(Run(Request(0, md5)), DownloaderBackgrounder::kCompleted);
    // Without Content-Length, the expected size is logged as invalid (-1), and completion rests on
    // the checksum alone.
    EXPECT_TRUE(Contains(Messages(), "Invalid expected size for " + target.string() + " (-1)"));
}

TEST_F(DownloaderTest, UrlsAreRequestedOverHttp)
{
    const std::string hostAndPath = server.HostPort() + "/installer.dmg";
    struct Case
    {
        std::string url;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {hostAndPath, "http://" + hostAndPath},
        {"HTTP://" + hostAndPath, "HTTP://" + hostAndPath},
    };
    for (const Case& each : cases)
    {
        Data data = Request(0, md5);
        data.url = each.url;
        EXPECT_EQ(Run(data), DownloaderBackgrounder::kCompleted) << each.url;
        EXPECT_EQ(server.Requests().back().target, "/installer.dmg");
        // Removing the file makes each case a fresh transfer from offset 0.
        fs::remove(target);
    }
    const std::vector<std::string> messages = Messages();
    for (const Case& each : cases)
        EXPECT_TRUE(Contains(messages, "HttpDownload Start " + each.logged + " -> " + Quoted(target) +
                                           " (expected size: " + std::to_string(content.size()) +
                                           ", checksum: " + md5))
            << each.url;
}

TEST_F(DownloaderTest, FtpUrlsTransferNothing)
{
    Data data = Request(0, md5);
    data.url = "ftp://" + server.HostPort() + "/installer.dmg";
    job->StartDownload(data);
    job.reset(); // runs the queued job
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DownloaderTest, AnInvalidUrlFails)
{
    Data data = Request(0, md5);
    // Port 99999 is out of range. The failure line starts with the URL and target, and no
    // completion line follows.
    data.url = "http://127.0.0.1:99999/installer.dmg";
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed);
    const std::vector<std::string> messages = Messages();
    const std::string prefix = "Error while downloading " + data.url + " to " + target.string() + " : ";
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& message) { return message.rfind(prefix, 0) == 0; }));
    EXPECT_FALSE(Contains(messages, "Download complete (" + Quoted(target) + ")"));
}

TEST_F(DownloaderTest, DestructionRunsTheQueuedTransfers)
{
    Data data = Request(0, md5);
    data.url = server.Url("/missing.dmg");
    for (int i = 0; i < 3; ++i)
        job->StartDownload(data);
    // All three queued starts reach the server before destruction returns, and none is dropped as
    // a duplicate.
    job.reset();
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(DownloaderTest, AFileThatCannotBeWrittenFailsTheSizeCheck)
{
    // The parent folder does not exist, so nothing is written and the size check sees 0.
    const fs::path unwritable = folder.Path("missing folder") / "installer.dmg";
    EXPECT_EQ(Run(Request(0, md5, unwritable)), DownloaderBackgrounder::kDownloadFailed);
    EXPECT_TRUE(Contains(Messages(), "The size of " + unwritable.string() + " is 0 while " +
                                         std::to_string(content.size()) + " is expected"));
}

TEST_F(DownloaderTest, TheStreamedChecksumCoversTheFileAfterAResumeOrARestart)
{
    struct Case
    {
        std::string name;
        bool rangeIgnored;
    };
    const std::vector<Case> cases = {{"resumed", false}, {"restarted from byte 0", true}};
    for (const Case& each : cases)
    {
        SCOPED_TRACE(each.name);
        // When the server ignores bytes=30000-, the 'x' placeholder must be replaced and kept out
        // of the hash. When it honours the range, the 30000 matching bytes on disk are part of the
        // hash.
        if (each.rangeIgnored)
        {
            HttpReply whole;
            whole.body = content;
            server.Script("/installer.dmg", whole);
        }
        else
        {
            server.ServeFile("/installer.dmg", source);
        }
        // Bytes the restarted transfer must not hash: the server sends the file from its start.
        folder.Write("installer.dmg", each.rangeIgnored ? std::string(30000, 'x') : content.substr(0, 30000));
        EXPECT_EQ(Run(Request(30000, md5)), DownloaderBackgrounder::kCompleted);
        EXPECT_EQ(LastRange(), "bytes=30000-");
        EXPECT_TRUE(StreamedChecksumIsTheFiles());
    }
}

TEST_F(DownloaderTest, TheStreamedChecksumCoversTheFileAfterTwoStops)
{
    // The second stop ends at least 20000 bytes past the first, so the final hash must span two
    // resume seams.
    const std::int64_t first = RunAndStop(0, 20000);
    const std::int64_t second = RunAndStop(first, 20000);
    ASSERT_GT(second, first);
    EXPECT_EQ(Run(Request(second, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_EQ(LastRange(), "bytes=" + std::to_string(second) + "-");
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_TRUE(StreamedChecksumIsTheFiles());
}

TEST_F(DownloaderTest, ACorruptedPrefixOnDiskIsCaughtWhenTheTransferResumes)
{
    const std::int64_t kept = RunAndStop(0, 30000);
    // The bytes kept change behind the job's back, their size stays.
    std::string corrupted = content.substr(0, kept);
    // XOR with 0x55 changes the middle byte, so the prefix keeps its size but no longer matches
    // the content.
    corrupted[kept / 2] = static_cast<char>(corrupted[kept / 2] ^ 0x55);
    folder.Write("installer.dmg", corrupted);

    // The resumed hash includes the corrupted prefix. It matches the file on disk but not md5, so
    // the download fails while its bytes stay.
    EXPECT_EQ(Run(Request(kept, md5)), DownloaderBackgrounder::kDownloadFailed);
    EXPECT_TRUE(HasContent(target, corrupted + content.substr(kept)));
    EXPECT_EQ(job->GetChecksum(), Check::ComputeChecksum(target));
    EXPECT_TRUE(Contains(Messages(), "Bad checksum for " + target.string()));
}
