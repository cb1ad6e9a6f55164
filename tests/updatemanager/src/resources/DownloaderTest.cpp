#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestData.h"
#include "tests/support/WaitFor.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Velmora::Digest;
using Velmora::Testing::ClosedPort;
using Velmora::Testing::Get;
using Velmora::Testing::HttpReply;
using Velmora::Testing::LogCapture;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::Md5Of;
using Velmora::Testing::NginxServer;
using Velmora::Testing::Pattern;
using Velmora::Testing::ReadFile;
using Velmora::Testing::SmallDisk;
using Velmora::Testing::TempFolder;
using Velmora::Testing::WaitFor;
using Velmora::UpdateManager::Check;
using Velmora::UpdateManager::DownloaderBackgrounder;
using Velmora::UpdateManager::ValueOf;
using Data = DownloaderBackgrounder::Data;
using Patience = DownloaderBackgrounder::Patience;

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
        mLog.Enable("download");
        // No patience: a transfer that ends early ends the job, which a test resumes itself.
        mJob = std::make_unique<DownloaderBackgrounder>("soft/SKU-1", Patience{});
        mServer.ServeFile("/installer.dmg", mSource);
    }

    Data Request(std::int64_t offset, const std::string& checksum, const fs::path& file) const
    {
        return {mServer.Url("/installer.dmg"),
                file.string(),
                checksum,
                static_cast<std::int64_t>(mContent.size()),
                offset,
                {}};
    }

    Data Request(std::int64_t offset, const std::string& checksum) const { return Request(offset, checksum, mTarget); }

    // Starts the download and waits for its final state.
    int Run(const Data& data)
    {
        mJob->StartDownload(data);
        EXPECT_TRUE(WaitFor([&] { return mJob->HasStopped(); }, 60s, 1ms));
        return mJob->GetState();
    }

    // Ends the worker, then returns every message logged.
    std::vector<std::string> Messages()
    {
        mJob.reset();
        mLog.Finish();
        return mLog.Messages();
    }

    // Runs a transfer from the offset (its request declared) that the server stalls after
    // the given number of body bytes, stops it there and returns the size of the file kept.
    std::int64_t RunAndStop(std::int64_t offset, std::size_t stallAfter)
    {
        HttpReply stall;
        stall.stallAfter = stallAfter;
        mServer.ServeFile("/installer.dmg", mSource, stall);
        mServer.Expect(Get("/installer.dmg").FromOffset(offset));
        mJob->StartDownload(Request(offset, mMd5));
        EXPECT_TRUE(
            WaitFor([&] { return SizeOf(mTarget) >= offset + static_cast<std::int64_t>(stallAfter); }, 60s, 1ms));
        mJob->StopDownload(false);
        mServer.ReleaseStalls();
        EXPECT_TRUE(WaitFor([&] { return mJob->HasStopped(); }, 60s, 1ms));
        EXPECT_EQ(mJob->GetState(), DownloaderBackgrounder::kStopped);
        mServer.ServeFile("/installer.dmg", mSource);
        return SizeOf(mTarget);
    }

    // The checksum the job computed while the file arrived against a fresh reading of the file.
    testing::AssertionResult StreamedChecksumIsTheFiles() const
    {
        const std::string fresh = Check::ComputeDigest(mTarget, Velmora::Digest::Algorithm::kMd5);
        if (ValueOf(mJob->GetDigests(), Digest::Algorithm::kMd5) == fresh && fresh == mMd5)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "streamed " << ValueOf(mJob->GetDigests(), Digest::Algorithm::kMd5)
                                           << ", file " << fresh << ", expected " << mMd5;
    }

    LogCapture mLog; // outlives the job, whose worker logs
    TempFolder mFolder;
    LoopbackHttpServer mServer;
    const std::string mContent = Pattern(10 * 8192 + 123);
    const std::string mMd5 = Md5Of(mContent);
    const fs::path mSource = mFolder.Write("source.bin", mContent);
    const fs::path mTarget = mFolder.Path("installer.dmg");
    std::unique_ptr<DownloaderBackgrounder> mJob;
};
} // namespace

TEST_F(DownloaderTest, DownloadsAndVerifiesAFile)
{
    EXPECT_EQ(mJob->GetState(), DownloaderBackgrounder::kIdle);
    mServer.Expect(Get("/installer.dmg").FromOffset(0));
    EXPECT_EQ(Run(Request(0, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
    EXPECT_EQ(ValueOf(mJob->GetDigests(), Digest::Algorithm::kMd5), mMd5);
    EXPECT_DOUBLE_EQ(mJob->GetProgress(), 1.0);

    const std::string size = std::to_string(mContent.size());
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "ActiveDownloader Start Threadsoft/SKU-1",
                              "HttpDownload Start " + mServer.Url("/installer.dmg") + " -> " + Quoted(mTarget) +
                                  " (expected size: " + size + ", checksum: " + mMd5,
                              "Checksum : '" + mMd5 + "'. Expected: '" + mMd5 + "'",
                              "Download complete (" + Quoted(mTarget) + ")",
                              "ActiveDownloader Exit Threadsoft/SKU-1",
                          }));
}

TEST_F(DownloaderTest, ResumesAPartialFileWithARange)
{
    mFolder.Write("installer.dmg", mContent.substr(0, 1000));
    mServer.Expect(Get("/installer.dmg").FromOffset(1000));
    EXPECT_EQ(Run(Request(1000, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
    EXPECT_DOUBLE_EQ(mJob->GetProgress(), 1.0);
}

TEST_F(DownloaderTest, StartsOverWhenTheFileDisagreesWithTheOffset)
{
    mFolder.Write("installer.dmg", std::string(600, 'x'));
    mServer.Expect(Get("/installer.dmg").FromOffset(0));
    EXPECT_EQ(Run(Request(1000, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
}

TEST_F(DownloaderTest, ACompleteFileIsVerifiedWithoutTransfer)
{
    mFolder.Write("installer.dmg", mContent);
    const auto offset = static_cast<std::int64_t>(mContent.size());
    mServer.Expect(Get("/installer.dmg").FromOffset(offset));
    EXPECT_EQ(Run(Request(offset, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
    EXPECT_EQ(ValueOf(mJob->GetDigests(), Digest::Algorithm::kMd5), mMd5);
}

// nginx honours If-Range: a file replaced on the server since the part on disk arrived
// comes whole, where a plain range request would splice the new file onto the old.
TEST_F(DownloaderTest, AFileReplacedOnTheServerIsFetchedWholeInsteadOfSpliced)
{
    TempFolder www;
    const fs::path served = www.Write("installer.dmg", mContent);
    NginxServer nginx(www.Path("."));
    Data data = Request(0, mMd5);
    data.url = nginx.Url("/installer.dmg");
    ASSERT_EQ(Run(data), DownloaderBackgrounder::kCompleted);

    // A part of it stays on disk while the server gets another file of the same size.
    fs::resize_file(mTarget, 1000);
    std::string replaced = mContent;
    std::reverse(replaced.begin(), replaced.end());
    www.Write("installer.dmg", replaced);
    fs::last_write_time(served, fs::last_write_time(served) + 10);
    data.offset = 1000;
    data.checksum = Md5Of(replaced);
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, replaced));
}

// A server that answers every range with a part from byte 0: the file is written from byte 0.
TEST_F(DownloaderTest, StartsOverWhenTheRangeAnswerStartsElsewhere)
{
    HttpReply fromZero;
    fromZero.status = 206;
    fromZero.body = mContent;
    fromZero.headers = {
        {"Content-Range", "bytes 0-" + std::to_string(mContent.size() - 1) + "/" + std::to_string(mContent.size())}};
    mServer.Script("/installer.dmg", fromZero);
    mFolder.Write("installer.dmg", mContent.substr(0, 1000));
    mServer.Expect(Get("/installer.dmg").FromOffset(1000));
    mServer.Expect(Get("/installer.dmg").FromOffset(0));
    EXPECT_EQ(Run(Request(1000, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
}

TEST_F(DownloaderTest, StartsOverWhenTheServerIgnoresTheRange)
{
    HttpReply whole;
    whole.body = mContent;
    mServer.Script("/installer.dmg", whole);
    mFolder.Write("installer.dmg", std::string(1000, 'x'));
    mServer.Expect(Get("/installer.dmg").FromOffset(1000));
    EXPECT_EQ(Run(Request(1000, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
    EXPECT_DOUBLE_EQ(mJob->GetProgress(), 1.0);
}

TEST_F(DownloaderTest, StopWithoutWaitingKeepsTheBytesForAResume)
{
    HttpReply stall;
    stall.stallAfter = 20000;
    mServer.ServeFile("/installer.dmg", mSource, stall);
    mServer.Expect(Get("/installer.dmg").FromOffset(0));
    mJob->StartDownload(Request(0, mMd5));
    ASSERT_TRUE(WaitFor([&] { return SizeOf(mTarget) >= 2 * 8192; }, 60s, 1ms));
    ASSERT_EQ(mJob->GetState(), DownloaderBackgrounder::kDownloading);
    mJob->StopDownload(false);
    mServer.ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return mJob->HasStopped(); }, 60s, 1ms));
    EXPECT_EQ(mJob->GetState(), DownloaderBackgrounder::kStopped);

    const std::int64_t kept = SizeOf(mTarget);
    EXPECT_LT(kept, static_cast<std::int64_t>(mContent.size()));
    EXPECT_TRUE(HasContent(mTarget, mContent.substr(0, kept)));

    mServer.ServeFile("/installer.dmg", mSource);
    mServer.Expect(Get("/installer.dmg").FromOffset(kept));
    EXPECT_EQ(Run(Request(kept, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
}

TEST_F(DownloaderTest, AStopRequestedWhileIdleIsIgnored)
{
    mJob->StopDownload(false);
    mJob->StopDownload(true);
    EXPECT_EQ(Run(Request(0, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
}

TEST_F(DownloaderTest, AResetConnectionLeavesAResumableDownload)
{
    HttpReply reset;
    reset.cutAfter = 30000;
    reset.resetOnCut = true;
    mServer.ServeFile("/installer.dmg", mSource, reset);
    EXPECT_EQ(Run(Request(0, mMd5)), DownloaderBackgrounder::kStopped);
    const std::int64_t kept = SizeOf(mTarget);
    EXPECT_LE(kept, 30000);
    EXPECT_TRUE(HasContent(mTarget, mContent.substr(0, kept)));

    mServer.ServeFile("/installer.dmg", mSource);
    EXPECT_EQ(Run(Request(kept, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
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
    const std::size_t size = mContent.size();
    const Case cases[] = {
        {"closed at 40%", size * 40 / 100, false, HttpReply::Framing::kContentLength},
        {"reset every 12%", size * 12 / 100, true, HttpReply::Framing::kContentLength},
        {"chunked ranges reset every 30%", size * 30 / 100, true, HttpReply::Framing::kChunked},
    };
    for (const Case& c : cases)
    {
        fs::remove(mTarget);
        HttpReply faults;
        faults.cutAfter = c.cut;
        faults.resetOnCut = c.reset;
        faults.framing = c.framing;
        mServer.ServeFile("/installer.dmg", mSource, faults);
        std::int64_t kept = 0;
        int state = DownloaderBackgrounder::kStopped;
        for (int attempt = 0; attempt < 20 && state == DownloaderBackgrounder::kStopped; ++attempt)
        {
            state = Run(Request(kept, mMd5));
            const std::int64_t now = SizeOf(mTarget);
            if (state == DownloaderBackgrounder::kStopped)
            {
                EXPECT_GT(now, kept) << c.name << ": no progress at attempt " << attempt;
                EXPECT_GE(mJob->GetProgress(), 0.0) << c.name;
                EXPECT_LE(mJob->GetProgress(), 1.0) << c.name;
            }
            kept = now;
        }
        EXPECT_EQ(state, DownloaderBackgrounder::kCompleted) << c.name;
        EXPECT_TRUE(HasContent(mTarget, mContent)) << c.name;
    }
    EXPECT_FALSE(Contains(Messages(), "The size of " + mTarget.string() + " is " +
                                          std::to_string(mContent.size() * 40 / 100) + " while " +
                                          std::to_string(mContent.size()) + " is expected"));
}

TEST_F(DownloaderTest, AResumedAnswerWithoutALengthIsVerifiedByItsChecksum)
{
    HttpReply chunked;
    chunked.framing = HttpReply::Framing::kChunked;
    mServer.ServeFile("/installer.dmg", mSource, chunked);
    mFolder.Write("installer.dmg", mContent.substr(0, 5000));
    mServer.Expect(Get("/installer.dmg").FromOffset(5000));
    Data unsized = Request(5000, mMd5);
    unsized.size = 0;
    EXPECT_EQ(Run(unsized), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
    EXPECT_LE(mJob->GetProgress(), 1.0);
    EXPECT_TRUE(Contains(Messages(), "Invalid expected size for " + mTarget.string() + " (0)"));
}

// Stop requests beyond the one a transfer answers belong to no later transfer.
TEST_F(DownloaderTest, StopRequestsLeftFromAnEarlierTransferStopNothing)
{
    HttpReply stall;
    stall.stallAfter = 20000;
    mServer.ServeFile("/installer.dmg", mSource, stall);
    mJob->StartDownload(Request(0, mMd5));
    ASSERT_TRUE(WaitFor([&] { return SizeOf(mTarget) >= 2 * 8192; }, 60s, 1ms));
    for (int i = 0; i < 3; ++i)
        mJob->StopDownload(false);
    mServer.ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return mJob->HasStopped(); }, 60s, 1ms));
    ASSERT_EQ(mJob->GetState(), DownloaderBackgrounder::kStopped);

    mServer.ServeFile("/installer.dmg", mSource);
    EXPECT_EQ(Run(Request(SizeOf(mTarget), mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
}

TEST_F(DownloaderTest, ARefusedConnectionLeavesAResumableDownload)
{
    Data data = Request(0, mMd5);
    data.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/installer.dmg";
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kStopped);
    const std::vector<std::string> messages = Messages();
    EXPECT_TRUE(Contains(messages, "Download of " + Quoted(mTarget) + ": no connection to " + data.url));
    EXPECT_FALSE(Contains(messages, "Download complete (" + Quoted(mTarget) + ")"));
}

// Outages are waited out by the job itself: after each wait of its schedule it tries
// again, starting the schedule over whenever a transfer brought new bytes.
TEST_F(DownloaderTest, TransfersThatEndEarlyAreRetriedAfterEachWaitOfTheSchedule)
{
    const Patience patience{{1ms, 2ms, 4ms}, 0, 0ms};
    // Never a byte: the schedule is spent, then the job stops with what it has.
    {
        DownloaderBackgrounder job("soft/SKU-2", patience);
        Data data = Request(0, mMd5);
        data.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/installer.dmg";
        job.StartDownload(data);
        ASSERT_TRUE(WaitFor([&] { return job.HasStopped(); }, 60s, 1ms));
        EXPECT_EQ(job.GetState(), DownloaderBackgrounder::kStopped);
    }
    // Cut after every 12% of the file: more cuts than waits, but each brings new bytes.
    HttpReply cut;
    cut.cutAfter = mContent.size() * 12 / 100;
    cut.resetOnCut = true;
    mServer.ServeFile("/installer.dmg", mSource, cut);
    {
        DownloaderBackgrounder job("soft/SKU-2", patience);
        job.StartDownload(Request(0, mMd5));
        ASSERT_TRUE(WaitFor([&] { return job.HasStopped(); }, 60s, 1ms));
        EXPECT_EQ(job.GetState(), DownloaderBackgrounder::kCompleted);
        EXPECT_TRUE(HasContent(mTarget, mContent));
    }
    const std::vector<std::string> messages = Messages();
    EXPECT_TRUE(
        Contains(messages, "Download of " + Quoted(mTarget) + " paused at 0 bytes after 3 retries without a new byte"));
    for (const int wait : {1, 2, 4})
        EXPECT_TRUE(Contains(
            messages, "Download of " + Quoted(mTarget) + " resumes from byte 0 in " + std::to_string(wait) + " ms"));
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) { return message.find(" in 2 ms") != std::string::npos; }),
              1);
}

// A stop asked for while the job waits to retry ends the wait at once.
TEST_F(DownloaderTest, AStopEndsTheWaitBeforeARetry)
{
    DownloaderBackgrounder job("soft/SKU-2", Patience{{std::chrono::hours(1)}, 0, 0ms});
    Data data = Request(0, mMd5);
    data.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/installer.dmg";
    job.StartDownload(data);
    ASSERT_TRUE(WaitFor([&] { return mLog.Contains("resumes from byte 0 in 3600000 ms"); }, 60s, 1ms));
    EXPECT_EQ(job.GetState(), DownloaderBackgrounder::kDownloading);
    job.StopDownload(true);
    EXPECT_EQ(job.GetState(), DownloaderBackgrounder::kStopped);
}

// A server that trickles a byte now and then holds no download: a transfer slower than
// the floor is taken as interrupted and resumed.
TEST_F(DownloaderTest, ATransferSlowerThanTheFloorIsResumed)
{
    HttpReply trickle;
    trickle.trickleAfter = 30000; // of every answer: each resumed transfer brings 30000 more bytes
    trickle.trickleDelay = 50ms;
    mServer.ServeFile("/installer.dmg", mSource, trickle);
    DownloaderBackgrounder job("soft/SKU-2", Patience{{1ms}, 1000, 300ms});
    job.StartDownload(Request(0, mMd5));
    ASSERT_TRUE(WaitFor([&] { return job.HasStopped(); }, 60s, 1ms));
    EXPECT_EQ(job.GetState(), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
    EXPECT_TRUE(mLog.Contains("slower than 1000 bytes in 300 ms: taken as interrupted"));
}

// A real server that goes away for a few seconds, then comes back: the job waits it out
// with its state and progress kept, and completes.
TEST_F(DownloaderTest, ADownloadSurvivesAServerGoneForAFewSeconds)
{
    HttpReply cut;
    cut.cutAfter = 30000;
    mServer.ServeFile("/installer.dmg", mSource, cut);
    DownloaderBackgrounder job("soft/SKU-2", Patience{{1s, 2s, 4s, 8s}, 0, 0ms});
    job.StartDownload(Request(0, mMd5));
    ASSERT_TRUE(WaitFor([&] { return SizeOf(mTarget) >= 30000; }, 60s, 1ms));
    mServer.Stop();
    const double before = job.GetProgress();
    EXPECT_GT(before, 0.0);
    const auto outageEnd = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < outageEnd)
    {
        EXPECT_EQ(job.GetState(), DownloaderBackgrounder::kDownloading);
        EXPECT_GE(job.GetProgress(), before);
        std::this_thread::sleep_for(50ms);
    }
    mServer.ServeFile("/installer.dmg", mSource);
    mServer.Restart();
    ASSERT_TRUE(WaitFor([&] { return job.HasStopped(); }, 60s, 1ms));
    EXPECT_EQ(job.GetState(), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
}

// A transfer that fails is never said to be complete; the log says what failed.
TEST_F(DownloaderTest, FailuresAreLoggedAsSuchNeverAsComplete)
{
    struct Case
    {
        std::string target;
        std::string checksum;
        std::string logged;
    };
    const Case cases[] = {
        {"/missing.dmg", mMd5, "Download of " + Quoted(mTarget) + " failed: the server answered status 404"},
        {"/installer.dmg", std::string(32, '0'), "Bad checksum for " + mTarget.string()},
    };
    for (const Case& c : cases)
    {
        Data data = Request(0, c.checksum);
        data.url = mServer.Url(c.target);
        EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed) << c.target;
        fs::remove(mTarget);
    }
    const std::vector<std::string> messages = Messages();
    for (const Case& c : cases)
        EXPECT_TRUE(Contains(messages, c.logged)) << c.target;
    EXPECT_FALSE(Contains(messages, "Download complete (" + Quoted(mTarget) + ")"));
}

TEST_F(DownloaderTest, AnUnacceptedStatusFails)
{
    Data data = Request(0, mMd5);
    data.url = mServer.Url("/missing.dmg");
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed);
    EXPECT_EQ(SizeOf(mTarget), 0);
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
    std::string upper = mMd5;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::vector<Case> cases = {
        {"right.dmg", mMd5, DownloaderBackgrounder::kCompleted, ""},
        {"wrong.dmg", Md5Of("other"), DownloaderBackgrounder::kDownloadFailed, "Bad checksum for "},
        {"upper.dmg", upper, DownloaderBackgrounder::kDownloadFailed, "Bad checksum for "},
        {"none.dmg", "", DownloaderBackgrounder::kCompleted, "No expected checksum for "},
    };
    for (const Case& each : cases)
    {
        EXPECT_EQ(Run(Request(0, each.expected, mFolder.Path(each.file))), each.state) << each.file;
        EXPECT_TRUE(HasContent(mFolder.Path(each.file), mContent));
    }
    const std::vector<std::string> messages = Messages();
    EXPECT_TRUE(Contains(messages, "Bad checksum for " + mFolder.Path("wrong.dmg").string()));
    EXPECT_TRUE(Contains(messages, "Bad checksum for " + mFolder.Path("upper.dmg").string()));
    EXPECT_TRUE(Contains(messages, "Checksum : '" + mMd5 + "'. Expected: '" + upper + "'"));
    EXPECT_TRUE(Contains(messages,
                         "No expected checksum for " + mFolder.Path("none.dmg").string() + ". Can't verify download."));
    EXPECT_FALSE(Contains(messages, "Bad checksum for " + mFolder.Path("right.dmg").string()));
}

TEST_F(DownloaderTest, WithoutAnAnnouncedSizeOnlyTheChecksumDecides)
{
    HttpReply unannounced;
    unannounced.body = mContent;
    unannounced.framing = HttpReply::Framing::kNoContentLength;
    mServer.Script("/installer.dmg", unannounced);
    Data unsized = Request(0, mMd5);
    unsized.size = 0;
    EXPECT_EQ(Run(unsized), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(Contains(Messages(), "Invalid expected size for " + mTarget.string() + " (0)"));
}

// Answers without a Content-Length are measured against the size the description gives:
// the progress moves, a body cut short is resumed instead of failing its checksum, and a
// longer one fails its size.
TEST_F(DownloaderTest, AnswersWithoutALengthAreMeasuredAgainstTheExpectedSize)
{
    const std::size_t size = mContent.size();
    for (const HttpReply::Framing framing : {HttpReply::Framing::kNoContentLength, HttpReply::Framing::kChunked})
    {
        fs::remove(mTarget);
        HttpReply faults;
        faults.framing = framing;
        faults.cutAfter = size * 40 / 100;
        mServer.ServeFile("/installer.dmg", mSource, faults);
        std::int64_t kept = 0;
        int state = DownloaderBackgrounder::kStopped;
        std::vector<double> progress;
        for (int attempt = 0; attempt < 10 && state == DownloaderBackgrounder::kStopped; ++attempt)
        {
            state = Run(Request(kept, mMd5));
            progress.push_back(mJob->GetProgress());
            ASSERT_GT(SizeOf(mTarget), kept) << static_cast<int>(framing);
            kept = SizeOf(mTarget);
        }
        EXPECT_EQ(state, DownloaderBackgrounder::kCompleted) << static_cast<int>(framing);
        EXPECT_TRUE(HasContent(mTarget, mContent));
        ASSERT_GE(progress.size(), 3u);
        EXPECT_NEAR(progress.front(), 0.4, 0.05) << static_cast<int>(framing);
        EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    }

    HttpReply longer;
    longer.body = mContent + "more";
    longer.framing = HttpReply::Framing::kNoContentLength;
    mServer.Script("/installer.dmg", longer);
    fs::remove(mTarget);
    EXPECT_EQ(Run(Request(0, mMd5)), DownloaderBackgrounder::kDownloadFailed);
    EXPECT_TRUE(Contains(Messages(), "The size of " + mTarget.string() + " is " + std::to_string(size + 4) + " while " +
                                         std::to_string(size) + " is expected"));
}

TEST_F(DownloaderTest, UrlsAreRequestedOverHttp)
{
    const std::string hostAndPath = mServer.HostPort() + "/installer.dmg";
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
        Data data = Request(0, mMd5);
        data.url = each.url;
        mServer.Expect(Get("/installer.dmg").FromOffset(0));
        EXPECT_EQ(Run(data), DownloaderBackgrounder::kCompleted) << each.url;
        fs::remove(mTarget);
    }
    const std::vector<std::string> messages = Messages();
    for (const Case& each : cases)
        EXPECT_TRUE(Contains(messages, "HttpDownload Start " + each.logged + " -> " + Quoted(mTarget) +
                                           " (expected size: " + std::to_string(mContent.size()) +
                                           ", checksum: " + mMd5))
            << each.url;
}

TEST_F(DownloaderTest, FtpUrlsFailWithoutATransfer)
{
    Data data = Request(0, mMd5);
    data.url = "ftp://user:secret@" + mServer.HostPort() + "/installer.dmg";
    mServer.ExpectNoRequests();
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed);
    EXPECT_FALSE(fs::exists(mTarget));
    EXPECT_TRUE(Contains(Messages(),
                         "Cannot download ftp://user@" + mServer.HostPort() + "/installer.dmg: ftp is not supported"));
}

TEST_F(DownloaderTest, PasswordsStayOutOfTheLog)
{
    // The server ignores the range; then a URL that cannot be parsed.
    HttpReply whole;
    whole.body = mContent;
    mServer.Script("/installer.dmg", whole);
    mFolder.Write("installer.dmg", std::string(1000, 'x'));
    Data data = Request(1000, mMd5);
    data.url = "http://user:secret@" + mServer.HostPort() + "/installer.dmg";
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
    EXPECT_TRUE(logged("HttpDownload Start http://user@" + mServer.HostPort() + "/installer.dmg"));
    EXPECT_TRUE(logged("Range ignored by the server for http://user@" + mServer.HostPort() + "/installer.dmg"));
    EXPECT_TRUE(logged("Error while downloading http://user@127.0.0.1:99999/installer.dmg"));
}

TEST_F(DownloaderTest, AnInvalidUrlFails)
{
    Data data = Request(0, mMd5);
    data.url = "http://127.0.0.1:99999/installer.dmg";
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed);
    const std::vector<std::string> messages = Messages();
    const std::string prefix = "Error while downloading " + data.url + " to " + mTarget.string() + " : ";
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& message) { return message.rfind(prefix, 0) == 0; }));
    EXPECT_FALSE(Contains(messages, "Download complete (" + Quoted(mTarget) + ")"));
}

TEST_F(DownloaderTest, DestructionRunsTheQueuedTransfers)
{
    Data data = Request(0, mMd5);
    data.url = mServer.Url("/missing.dmg");
    mServer.Expect(Get("/missing.dmg").Times(3));
    for (int i = 0; i < 3; ++i)
        mJob->StartDownload(data);
    mJob.reset();
}

TEST_F(DownloaderTest, AFileThatCannotBeOpenedFailsWithTheSystemsReason)
{
    const fs::path unwritable = mFolder.Path("missing folder") / "installer.dmg";
    mServer.ExpectNoRequests();
    EXPECT_EQ(Run(Request(0, mMd5, unwritable)), DownloaderBackgrounder::kDownloadFailed);
    const std::vector<std::string> messages = Messages();
    const std::string prefix = "Cannot write " + unwritable.string() + ": ";
    const std::string reason = "No such file or directory";
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
        return message.rfind(prefix, 0) == 0 && message.size() > reason.size() &&
               message.compare(message.size() - reason.size(), reason.size(), reason) == 0;
    }));
}

// A full or read-only disk, for real: a small tmpfs. The transfer ends at the first write
// that fails, with the system's reason, and the rest of the body is not waited for: the
// server holds it back until the test ends.
TEST_F(DownloaderTest, AFullOrReadOnlyDiskEndsTheDownloadAtTheFirstFailedWrite)
{
    struct Case
    {
        bool readOnly;
        std::string reason;
    };
    const Case cases[] = {
        {false, "No space left on device"},
        {true, "Read-only file system"},
    };
    const std::string big = Pattern(1024 * 1024);
    HttpReply stall;
    stall.stallAfter = 512 * 1024;
    mServer.ServeFile("/big.dmg", mFolder.Write("big.bin", big), stall);
    for (const Case& c : cases)
    {
        const SmallDisk disk(mFolder.Path("disk"), 256, c.readOnly);
        const fs::path file = disk.Path() / "big.dmg";
        // No expected size: nothing can tell beforehand that the file will not fit.
        Data data{mServer.Url("/big.dmg"), file.string(), Md5Of(big), 0, 0, {}};
        EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed) << c.reason;
    }
    const std::vector<std::string> messages = Messages();
    mServer.ReleaseStalls();
    const std::string file = (mFolder.Path("disk") / "big.dmg").string();
    EXPECT_TRUE(Contains(messages, "Writing " + file + " failed: No space left on device"));
    EXPECT_TRUE(Contains(messages, "Cannot write " + file + ": Read-only file system"));
    for (const std::string& message : messages)
    {
        EXPECT_NE(message.rfind("Bad checksum", 0), 0u) << message;
        EXPECT_NE(message.rfind("The size of", 0), 0u) << message;
        EXPECT_NE(message.rfind("Download complete", 0), 0u) << message;
    }
}

// When the expected size is known, a file that cannot fit is not downloaded at all.
TEST_F(DownloaderTest, AFileLargerThanTheFreeSpaceIsRefusedBeforeItsDownload)
{
    const SmallDisk disk(mFolder.Path("disk"), 256);
    const fs::path file = disk.Path() / "installer.dmg";
    Data data = Request(0, mMd5, file);
    data.size = 10 * 1024 * 1024;
    mServer.ExpectNoRequests();
    EXPECT_EQ(Run(data), DownloaderBackgrounder::kDownloadFailed);
    EXPECT_FALSE(fs::exists(file));
    const std::vector<std::string> messages = Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
        return message.rfind("Not enough free space for " + file.string() + ": 10485760 bytes to download, ", 0) == 0;
    }));
}

TEST_F(DownloaderTest, AStopRequestedWhileTheFileIsVerifiedDoesNotStopTheNextTransfer)
{
    // Large enough that verifying its checksum leaves time to ask for a stop after
    // the last chunk; a request that comes too early stops the transfer instead, and
    // the round is tried again.
    const std::string large = Pattern(16 * 1024 * 1024);
    const fs::path largeSource = mFolder.Write("large.bin", large);
    mServer.ServeFile("/large.dmg", largeSource);
    Data data = Request(0, Md5Of(large));
    data.url = mServer.Url("/large.dmg");
    data.size = static_cast<std::int64_t>(large.size());

    bool requestedLate = false;
    for (int round = 0; round < 5 && !requestedLate; ++round)
    {
        fs::remove(mTarget);
        mJob->StartDownload(data);
        ASSERT_TRUE(WaitFor([&] { return SizeOf(mTarget) == data.size || mJob->HasStopped(); }, 60s, 1ms));
        mJob->StopDownload(false);
        // Still downloading after the call: the request was queued, after the last chunk.
        const bool queued = mJob->GetState() == DownloaderBackgrounder::kDownloading;
        ASSERT_TRUE(WaitFor([&] { return mJob->HasStopped(); }, 60s, 1ms));
        requestedLate = queued && mJob->GetState() == DownloaderBackgrounder::kCompleted;
    }
    ASSERT_TRUE(requestedLate) << "no stop request arrived between the last chunk and the end of the job";

    // The request was for the transfer that has ended: the next one runs to its end.
    const fs::path second = mFolder.Path("second.dmg");
    EXPECT_EQ(Run(Request(0, mMd5, second)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(second, mContent));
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
            whole.body = mContent;
            mServer.Script("/installer.dmg", whole);
        }
        else
        {
            mServer.ServeFile("/installer.dmg", mSource);
        }
        // Bytes the restarted transfer must not hash: the server sends the file from its start.
        mFolder.Write("installer.dmg", each.rangeIgnored ? std::string(30000, 'x') : mContent.substr(0, 30000));
        mServer.Expect(Get("/installer.dmg").FromOffset(30000));
        EXPECT_EQ(Run(Request(30000, mMd5)), DownloaderBackgrounder::kCompleted);
        EXPECT_TRUE(StreamedChecksumIsTheFiles());
    }
}

TEST_F(DownloaderTest, TheStreamedChecksumCoversTheFileAfterTwoStops)
{
    const std::int64_t first = RunAndStop(0, 20000);
    const std::int64_t second = RunAndStop(first, 20000);
    ASSERT_GT(second, first);
    mServer.Expect(Get("/installer.dmg").FromOffset(second));
    EXPECT_EQ(Run(Request(second, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
    EXPECT_TRUE(StreamedChecksumIsTheFiles());
}

TEST_F(DownloaderTest, ACorruptedPrefixOnDiskIsCaughtWhenTheTransferResumes)
{
    const std::int64_t kept = RunAndStop(0, 30000);
    // The bytes kept change behind the job's back, their size stays.
    std::string corrupted = mContent.substr(0, kept);
    corrupted[kept / 2] = static_cast<char>(corrupted[kept / 2] ^ 0x55);
    mFolder.Write("installer.dmg", corrupted);

    // The file made of the kept bytes fails its checks; then it is fetched whole, once.
    mServer.Expect(Get("/installer.dmg").FromOffset(kept));
    mServer.Expect(Get("/installer.dmg").FromOffset(0));
    EXPECT_EQ(Run(Request(kept, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(StreamedChecksumIsTheFiles());
    const std::vector<std::string> messages = Messages();
    EXPECT_TRUE(Contains(messages, "Bad checksum for " + mTarget.string()));
    EXPECT_TRUE(Contains(messages, "Download of " + Quoted(mTarget) + " resumed from byte " + std::to_string(kept) +
                                       " failed its checks: downloading it again from the start"));
}

// A file on disk longer than the one served (the release was replaced by a smaller one
// under the same name) is not a part of it: it is fetched whole instead of failing for good.
TEST_F(DownloaderTest, AFileLongerThanTheServedOneIsFetchedWhole)
{
    const std::string longer = mContent + std::string(5000, 'x');
    mFolder.Write("installer.dmg", longer);
    const auto offset = static_cast<std::int64_t>(longer.size());
    mServer.Expect(Get("/installer.dmg").FromOffset(offset));
    mServer.Expect(Get("/installer.dmg").FromOffset(0));
    EXPECT_EQ(Run(Request(offset, mMd5)), DownloaderBackgrounder::kCompleted);
    EXPECT_TRUE(HasContent(mTarget, mContent));
}

// The second, whole transfer is the last: a file that still fails is a failed download.
TEST_F(DownloaderTest, AFileThatFailsAgainWhenFetchedWholeFails)
{
    mFolder.Write("installer.dmg", mContent.substr(0, 1000));
    mServer.Expect(Get("/installer.dmg").FromOffset(1000));
    mServer.Expect(Get("/installer.dmg").FromOffset(0));
    EXPECT_EQ(Run(Request(1000, std::string(32, '0'))), DownloaderBackgrounder::kDownloadFailed);
}

// Every download's SHA-256 is computed while it arrives, for the helper tool to check its
// copy against; a signed release's must also be the signed one.
TEST_F(DownloaderTest, TheSha256IsComputedWhileTheFileArrivesAndMustMatchASignedOne)
{
    const std::string sha256 = Check::ComputeDigest(mSource, Velmora::Digest::Algorithm::kSha256);
    struct Case
    {
        std::string file;
        std::string md5;
        std::string sha256;
        std::string prefixOnDisk; // written before a transfer that resumes after it
        int state;
    };
    std::string corrupted = mContent.substr(0, 30000);
    corrupted[100] = static_cast<char>(corrupted[100] ^ 0x55);
    const std::vector<Case> cases = {
        {"signed.dmg", mMd5, sha256, "", DownloaderBackgrounder::kCompleted},
        {"signed-without-md5.dmg", "", sha256, "", DownloaderBackgrounder::kCompleted},
        {"resumed.dmg", "", sha256, mContent.substr(0, 30000), DownloaderBackgrounder::kCompleted},
        // Refused, then fetched whole.
        {"corrupted-prefix.dmg", "", sha256, corrupted, DownloaderBackgrounder::kCompleted},
        {"other-sha256.dmg", mMd5, std::string(64, '0'), "", DownloaderBackgrounder::kDownloadFailed},
        {"unsigned.dmg", mMd5, "", "", DownloaderBackgrounder::kCompleted},
        {"unsigned-without-md5.dmg", "", "", "", DownloaderBackgrounder::kCompleted},
        {"unsigned-resumed.dmg", mMd5, "", mContent.substr(0, 30000), DownloaderBackgrounder::kCompleted},
    };
    for (const Case& each : cases)
    {
        SCOPED_TRACE(each.file);
        const fs::path file = mFolder.Path(each.file);
        if (!each.prefixOnDisk.empty())
            mFolder.Write(each.file, each.prefixOnDisk);
        Data data = Request(static_cast<std::int64_t>(each.prefixOnDisk.size()), each.md5, file);
        data.sha256 = each.sha256;
        EXPECT_EQ(Run(data), each.state);
        if (each.state == DownloaderBackgrounder::kCompleted)
        {
            EXPECT_EQ(ValueOf(mJob->GetDigests(), Digest::Algorithm::kSha256), sha256);
            EXPECT_TRUE(HasContent(file, mContent));
        }
        else
        {
            EXPECT_FALSE(fs::exists(file)); // a file that is not the signed one is not kept
        }
    }
    const std::vector<std::string> messages = Messages();
    EXPECT_TRUE(Contains(messages, "Refusing " + mFolder.Path("other-sha256.dmg").string() + ": its SHA-256 is '" +
                                       sha256 + "' while the signed release has '" + std::string(64, '0') +
                                       "'; the file is removed"));
    const std::string refusedPrefix =
        "Refusing " + mFolder.Path("corrupted-prefix.dmg").string() + ": its SHA-256 is '";
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& message) { return message.rfind(refusedPrefix, 0) == 0; }));
}
