#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestData.h"
#include "tests/support/WaitFor.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Velmora::Testing::ClosedPort;
using Velmora::Testing::Get;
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
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return testing::AssertionFailure() << file << " holds " << actual.size() << " bytes, " << expected.size()
                                       << " expected; first difference at byte " << (mismatch.first - actual.begin());
}

bool Contains(const std::vector<std::string>& messages, const std::string& message)
{
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

std::string Quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

class DownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log.Enable("download");
        job = std::make_unique<DownloaderBackgrounder>("soft/SKU-1");
        server.ServeFile("/installer.dmg", source);
    }

    Data Request(std::int64_t offset, const std::string& checksum, const fs::path& file) const
    {
        return {server.Url("/installer.dmg"),
                file.string(),
                checksum,
                static_cast<std::int64_t>(content.size()),
                offset,
                {}};
    }

    Data Request(std::int64_t offset, const std::string& checksum) const { return Request(offset, checksum, target); }

    // Starts the download and waits for its final state.
    int Run(const Data& data)
    {
        job->StartDownload(data);
        EXPECT_TRUE(WaitFor([&] { return job->HasStopped(); }, 60s, 1ms));
        return job->GetState();
    }

    // Ends the worker, then returns every message logged.
    std::vector<std::string> Messages()
    {
        job.reset();
        log.Finish();
        return log.Messages();
    }

    // Runs a transfer from the offset (its request declared) that the server stalls after
    // the given number of body bytes, stops it there and returns the size of the file kept.
    std::int64_t RunAndStop(std::int64_t offset, std::size_t stallAfter)
    {
        HttpReply stall;
        stall.stallAfter = stallAfter;
        server.ServeFile("/installer.dmg", source, stall);
        server.Expect(Get("/installer.dmg").FromOffset(offset));
        job->StartDownload(Request(offset, md5));
        EXPECT_TRUE(
            WaitFor([&] { return SizeOf(target) >= offset + static_cast<std::int64_t>(stallAfter); }, 60s, 1ms));
        job->StopDownload(false);
        server.ReleaseStalls();
        EXPECT_TRUE(WaitFor([&] { return job->HasStopped(); }, 60s, 1ms));
        EXPECT_EQ(job->GetState(), DownloaderBackgrounder::kStopped);
        server.ServeFile("/installer.dmg", source);
        return SizeOf(target);
    }

    // The checksum the job computed while the file arrived against a fresh reading of the file.
    testing::AssertionResult StreamedChecksumIsTheFiles() const
    {
        const std::string fresh = Check::ComputeChecksum(target);
        if (job->GetChecksum() == fresh && fresh == md5)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "streamed " << job->GetChecksum() << ", file " << fresh << ", expected " << md5;
    }

    LogCapture log; // outlives the job, whose worker logs
    TempFolder folder;
    LoopbackHttpServer server;
    const std::string content = Pattern(10 * 8192 + 123);
    const std::string md5 = Md5Of(content);
    const fs::path source = folder.Write("source.bin", content);
    const fs::path target = folder.Path("installer.dmg");
    std::unique_ptr<DownloaderBackgrounder> job;
};
} // namespace

TEST_F(DownloaderTest, DownloadsAndVerifiesAFile)
{
    EXPECT_EQ(job->GetState(), DownloaderBackgrounder::kIdle);
    server.Expect(Get("/installer.dmg").FromOffset(0));
    EXPECT_EQ(Run(Request(0, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_EQ(job->GetChecksum(), md5);
    EXPECT_DOUBLE_EQ(job->GetProgress(), 1.0);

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
    folder.Write("installer.dmg", content.substr(0, 1000));
    server.Expect(Get("/installer.dmg").FromOffset(1000));
    EXPECT_EQ(Run(Request(1000, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_DOUBLE_EQ(job->GetProgress(), 1.0);
}

TEST_F(DownloaderTest, StartsOverWhenTheFileDisagreesWithTheOffset)
{
    folder.Write("installer.dmg", std::string(600, 'x'));
    server.Expect(Get("/installer.dmg").FromOffset(0));
    EXPECT_EQ(Run(Request(1000, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
}

TEST_F(DownloaderTest, ACompleteFileIsVerifiedWithoutTransfer)
{
    folder.Write("installer.dmg", content);
    const auto offset = static_cast<std::int64_t>(content.size());
    server.Expect(Get("/installer.dmg").FromOffset(offset));
    EXPECT_EQ(Run(Request(offset, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_EQ(job->GetChecksum(), md5);
}

TEST_F(DownloaderTest, StartsOverWhenTheServerIgnoresTheRange)
{
    HttpReply whole;
    whole.body = content;
    server.Script("/installer.dmg", whole);
    folder.Write("installer.dmg", std::string(1000, 'x'));
    server.Expect(Get("/installer.dmg").FromOffset(1000));
    EXPECT_EQ(Run(Request(1000, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_DOUBLE_EQ(job->GetProgress(), 1.0);
}

TEST_F(DownloaderTest, StopWithoutWaitingKeepsTheBytesForAResume)
{
    HttpReply stall;
    stall.stallAfter = 20000;
    server.ServeFile("/installer.dmg", source, stall);
    server.Expect(Get("/installer.dmg").FromOffset(0));
    job->StartDownload(Request(0, md5));
    ASSERT_TRUE(WaitFor([&] { return SizeOf(target) >= 2 * 8192; }, 60s, 1ms));
    ASSERT_EQ(job->GetState(), DownloaderBackgrounder::kDownloading);
    job->StopDownload(false);
    server.ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return job->HasStopped(); }, 60s, 1ms));
    EXPECT_EQ(job->GetState(), DownloaderBackgrounder::kStopped);

    const std::int64_t kept = SizeOf(target);
    EXPECT_LT(kept, static_cast<std::int64_t>(content.size()));
    EXPECT_TRUE(HasContent(target, content.substr(0, kept)));

    server.ServeFile("/installer.dmg", source);
    server.Expect(Get("/installer.dmg").FromOffset(kept));
    EXPECT_EQ(Run(Request(kept, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
}

TEST_F(DownloaderTest, AStopRequestedWhileIdleIsIgnored)
{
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
    EXPECT_EQ(Run(Request(0, md5)), DownloaderBackgrounder::kStopped);
    const std::int64_t kept = SizeOf(target);
    EXPECT_LE(kept, 30000);
    EXPECT_TRUE(HasContent(target, content.substr(0, kept)));

    server.ServeFile("/installer.dmg", source);
    EXPECT_EQ(Run(Request(kept, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
}

// Each attempt is cut off anew, counted from its range's start; every one is resumed
// from the bytes kept until the file is complete.
TEST_F(DownloaderTest, TransfersCutShortAreResumedUntilComplete)
{
    struct Case
    {
        const char* name;
        std::size_t cut;
        bool reset;
        HttpReply::Framing framing;
    };
    const std::size_t size = content.size();
    const Case cases[] = {
        {"closed at 40%", size * 40 / 100, false, HttpReply::Framing::kContentLength},
        {"reset every 12%", size * 12 / 100, true, HttpReply::Framing::kContentLength},
        {"chunked ranges reset every 30%", size * 30 / 100, true, HttpReply::Framing::kChunked},
    };
    for (const Case& c : cases)
    {
        fs::remove(target);
        HttpReply faults;
        faults.cutAfter = c.cut;
        faults.resetOnCut = c.reset;
        faults.framing = c.framing;
        server.ServeFile("/installer.dmg", source, faults);
        std::int64_t kept = 0;
        int state = DownloaderBackgrounder::kStopped;
        for (int attempt = 0; attempt < 20 && state == DownloaderBackgrounder::kStopped; ++attempt)
        {
            state = Run(Request(kept, md5));
            const std::int64_t now = SizeOf(target);
            if (state == DownloaderBackgrounder::kStopped)
            {
                EXPECT_GT(now, kept) << c.name << ": no progress at attempt " << attempt;
                EXPECT_GE(job->GetProgress(), 0.0) << c.name;
                EXPECT_LE(job->GetProgress(), 1.0) << c.name;
            }
            kept = now;
        }
        EXPECT_EQ(state, DownloaderBackgrounder::kCompleted) << c.name;
        EXPECT_TRUE(HasContent(target, content)) << c.name;
    }
    EXPECT_FALSE(Contains(Messages(), "The size of " + target.string() + " is " +
                                          std::to_string(content.size() * 40 / 100) + " while " +
                                          std::to_string(content.size()) + " is expected"));
}

TEST_F(DownloaderTest, AResumedAnswerWithoutALengthIsVerifiedByItsChecksum)
{
    HttpReply chunked;
    chunked.framing = HttpReply::Framing::kChunked;
    server.ServeFile("/installer.dmg", source, chunked);
    folder.Write("installer.dmg", content.substr(0, 5000));
    server.Expect(Get("/installer.dmg").FromOffset(5000));
    EXPECT_EQ(Run(Request(5000, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_LE(job->GetProgress(), 1.0);
    EXPECT_TRUE(Contains(Messages(), "Invalid expected size for " + target.string() + " (-1)"));
}

// Stop requests beyond the one a transfer answers belong to no later transfer.
TEST_F(DownloaderTest, StopRequestsLeftFromAnEarlierTransferStopNothing)
{
    HttpReply stall;
    stall.stallAfter = 20000;
    server.ServeFile("/installer.dmg", source, stall);
    job->StartDownload(Request(0, md5));
    ASSERT_TRUE(WaitFor([&] { return SizeOf(target) >= 2 * 8192; }, 60s, 1ms));
    for (int i = 0; i < 3; ++i)
        job->StopDownload(false);
    server.ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return job->HasStopped(); }, 60s, 1ms));
    ASSERT_EQ(job->GetState(), DownloaderBackgrounder::kStopped);

    server.ServeFile("/installer.dmg", source);
    EXPECT_EQ(Run(Request(SizeOf(target), md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
}

TEST_F(DownloaderTest, ARefusedConnectionLeavesAResumableDownload)
{
    Data data = Request(0, md5);
    data.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/installer.dmg";
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kStopped);
    EXPECT_TRUE(Contains(Messages(), "Download complete (" + Quoted(target) + ")"));
}

TEST_F(DownloaderTest, AnUnacceptedStatusFails)
{
    Data data = Request(0, md5);
    data.url = server.Url("/missing.dmg");
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed);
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
    const std::vector<std::string> messages = Messages();
    EXPECT_TRUE(Contains(messages, "Bad checksum for " + folder.Path("wrong.dmg").string()));
    EXPECT_TRUE(Contains(messages, "Bad checksum for " + folder.Path("upper.dmg").string()));
    EXPECT_TRUE(Contains(messages, "Checksum : '" + md5 + "'. Expected: '" + upper + "'"));
    EXPECT_TRUE(Contains(messages,
                         "No expected checksum for " + folder.Path("none.dmg").string() + ". Can't verify download."));
    EXPECT_FALSE(Contains(messages, "Bad checksum for " + folder.Path("right.dmg").string()));
}

TEST_F(DownloaderTest, WithoutAnAnnouncedSizeOnlyTheChecksumDecides)
{
    HttpReply unannounced;
    unannounced.body = content;
    unannounced.framing = HttpReply::Framing::kNoContentLength;
    server.Script("/installer.dmg", unannounced);
    EXPECT_EQ(Run(Request(0, md5)), DownloaderBackgrounder::kCompleted);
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
        server.Expect(Get("/installer.dmg").FromOffset(0));
        EXPECT_EQ(Run(data), DownloaderBackgrounder::kCompleted) << each.url;
        fs::remove(target);
    }
    const std::vector<std::string> messages = Messages();
    for (const Case& each : cases)
        EXPECT_TRUE(Contains(messages, "HttpDownload Start " + each.logged + " -> " + Quoted(target) +
                                           " (expected size: " + std::to_string(content.size()) + ", checksum: " + md5))
            << each.url;
}

TEST_F(DownloaderTest, FtpUrlsFailWithoutATransfer)
{
    Data data = Request(0, md5);
    data.url = "ftp://user:secret@" + server.HostPort() + "/installer.dmg";
    server.ExpectNoRequests();
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(Contains(Messages(),
                         "Cannot download ftp://user@" + server.HostPort() + "/installer.dmg: ftp is not supported"));
}

TEST_F(DownloaderTest, PasswordsStayOutOfTheLog)
{
    // The server ignores the range; then a URL that cannot be parsed.
    HttpReply whole;
    whole.body = content;
    server.Script("/installer.dmg", whole);
    folder.Write("installer.dmg", std::string(1000, 'x'));
    Data data = Request(1000, md5);
    data.url = "http://user:secret@" + server.HostPort() + "/installer.dmg";
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kCompleted);
    data.url = "http://user:secret@127.0.0.1:99999/installer.dmg";
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed);

    const std::vector<std::string> messages = Messages();
    for (const std::string& message : messages)
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    const auto logged = [&](const std::string& prefix) {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& message) { return message.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(logged("HttpDownload Start http://user@" + server.HostPort() + "/installer.dmg"));
    EXPECT_TRUE(logged("Range ignored by the server for http://user@" + server.HostPort() + "/installer.dmg"));
    EXPECT_TRUE(logged("Error while downloading http://user@127.0.0.1:99999/installer.dmg"));
}

TEST_F(DownloaderTest, AnInvalidUrlFails)
{
    Data data = Request(0, md5);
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
    server.Expect(Get("/missing.dmg").Times(3));
    for (int i = 0; i < 3; ++i)
        job->StartDownload(data);
    job.reset();
}

TEST_F(DownloaderTest, AFileThatCannotBeWrittenFailsTheSizeCheck)
{
    const fs::path unwritable = folder.Path("missing folder") / "installer.dmg";
    EXPECT_EQ(Run(Request(0, md5, unwritable)), DownloaderBackgrounder::kDownloadFailed);
    EXPECT_TRUE(Contains(Messages(), "The size of " + unwritable.string() + " is 0 while " +
                                         std::to_string(content.size()) + " is expected"));
}

TEST_F(DownloaderTest, AStopRequestedWhileTheFileIsVerifiedDoesNotStopTheNextTransfer)
{
    // Large enough that verifying its checksum leaves time to ask for a stop after
    // the last chunk; a request that comes too early stops the transfer instead, and
    // the round is tried again.
    const std::string large = Pattern(16 * 1024 * 1024);
    const fs::path largeSource = folder.Write("large.bin", large);
    server.ServeFile("/large.dmg", largeSource);
    Data data = Request(0, Md5Of(large));
    data.url = server.Url("/large.dmg");
    data.size = static_cast<std::int64_t>(large.size());

    bool requestedLate = false;
    for (int round = 0; round < 5 && !requestedLate; ++round)
    {
        fs::remove(target);
        job->StartDownload(data);
        ASSERT_TRUE(WaitFor([&] { return SizeOf(target) == data.size || job->HasStopped(); }, 60s, 1ms));
        job->StopDownload(false);
        // Still downloading after the call: the request was queued, after the last chunk.
        const bool queued = job->GetState() == DownloaderBackgrounder::kDownloading;
        ASSERT_TRUE(WaitFor([&] { return job->HasStopped(); }, 60s, 1ms));
        requestedLate = queued && job->GetState() == DownloaderBackgrounder::kCompleted;
    }
    ASSERT_TRUE(requestedLate) << "no stop request arrived between the last chunk and the end of the job";

    // The request was for the transfer that has ended: the next one runs to its end.
    const fs::path second = folder.Path("second.dmg");
    EXPECT_EQ(Run(Request(0, md5, second)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(second, content));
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
        server.Expect(Get("/installer.dmg").FromOffset(30000));
        EXPECT_EQ(Run(Request(30000, md5)), DownloaderBackgrounder::kCompleted);
        EXPECT_TRUE(StreamedChecksumIsTheFiles());
    }
}

TEST_F(DownloaderTest, TheStreamedChecksumCoversTheFileAfterTwoStops)
{
    const std::int64_t first = RunAndStop(0, 20000);
    const std::int64_t second = RunAndStop(first, 20000);
    ASSERT_GT(second, first);
    server.Expect(Get("/installer.dmg").FromOffset(second));
    EXPECT_EQ(Run(Request(second, md5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(target, content));
    EXPECT_TRUE(StreamedChecksumIsTheFiles());
}

TEST_F(DownloaderTest, ACorruptedPrefixOnDiskIsCaughtWhenTheTransferResumes)
{
    const std::int64_t kept = RunAndStop(0, 30000);
    // The bytes kept change behind the job's back, their size stays.
    std::string corrupted = content.substr(0, kept);
    corrupted[kept / 2] = static_cast<char>(corrupted[kept / 2] ^ 0x55);
    folder.Write("installer.dmg", corrupted);

    server.Expect(Get("/installer.dmg").FromOffset(kept));
    EXPECT_EQ(Run(Request(kept, md5)), DownloaderBackgrounder::kDownloadFailed);
    EXPECT_TRUE(HasContent(target, corrupted + content.substr(kept)));
    EXPECT_EQ(job->GetChecksum(), Check::ComputeChecksum(target));
    EXPECT_TRUE(Contains(Messages(), "Bad checksum for " + target.string()));
}

TEST_F(DownloaderTest, TheSignedSha256IsComputedWhileTheFileArrives)
{
    const std::string sha256 = Check::ComputeSha256(source);
    struct Case
    {
        std::string file;
        std::string md5;
        std::string sha256;
        std::string prefixOnDisk; // written before a transfer that resumes after it
        int state;
    };
    std::string corrupted = content.substr(0, 30000);
    corrupted[100] = static_cast<char>(corrupted[100] ^ 0x55);
    const std::vector<Case> cases = {
        {"signed.dmg", md5, sha256, "", DownloaderBackgrounder::kCompleted},
        {"signed-without-md5.dmg", "", sha256, "", DownloaderBackgrounder::kCompleted},
        {"resumed.dmg", "", sha256, content.substr(0, 30000), DownloaderBackgrounder::kCompleted},
        {"corrupted-prefix.dmg", "", sha256, corrupted, DownloaderBackgrounder::kDownloadFailed},
        {"other-sha256.dmg", md5, std::string(64, '0'), "", DownloaderBackgrounder::kDownloadFailed},
    };
    for (const Case& each : cases)
    {
        SCOPED_TRACE(each.file);
        const fs::path file = folder.Path(each.file);
        if (!each.prefixOnDisk.empty())
            folder.Write(each.file, each.prefixOnDisk);
        Data data = Request(static_cast<std::int64_t>(each.prefixOnDisk.size()), each.md5, file);
        data.sha256 = each.sha256;
        EXPECT_EQ(Run(data), each.state);
        if (each.state == DownloaderBackgrounder::kCompleted)
        {
            EXPECT_EQ(job->GetSha256(), sha256);
            EXPECT_TRUE(HasContent(file, content));
        }
        else
        {
            EXPECT_FALSE(fs::exists(file)); // a file that is not the signed one is not kept
        }
    }
    const std::vector<std::string> messages = Messages();
    EXPECT_TRUE(Contains(messages, "Refusing " + folder.Path("other-sha256.dmg").string() + ": its SHA-256 is '" +
                                       sha256 + "' while the signed release has '" + std::string(64, '0') +
                                       "'; the file is removed"));
}
