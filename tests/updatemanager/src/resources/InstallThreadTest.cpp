#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/InstallFixture.h"
#include "updatemanager/src/resources/InstallThread.h"

namespace fs = boost::filesystem;
using namespace Velmora;
using namespace Velmora::UpdateManager;

namespace
{
class InstallThreadTest : public Velmora::Testing::InstallFixture
{
protected:
    ~InstallThreadTest() override
    {
        ReleaseOpener();
        CSingleton<InstallThread>::DestroyInstance();
    }

    static InstallThread* Thread() { return CSingleton<InstallThread>::getInstance(); }

    // Records whose installer file has gone: each run ends at once in kUpdateNeeded.
    std::vector<std::unique_ptr<Installer>> MissingFileRecords(int count)
    {
        std::vector<std::unique_ptr<Installer>> records;
        for (int i = 0; i < count; ++i)
            records.push_back(MakeRecord(mDownloads / ("Missing-" + std::to_string(i) + ".dmg"), true));
        return records;
    }

    // A record whose run waits in the desktop opener until the test releases it.
    std::unique_ptr<Installer> StartBlockingRecord()
    {
        const fs::path package = mDownloads / "Block.pkg";
        std::ofstream(package.string()) << "opened by the user";
        auto record = MakeRecord(package, false);
        record->StartInstall();
        EXPECT_TRUE(WaitForOpener());
        return record;
    }

    // Collects count finished records, as the manager does at each tick.
    std::vector<Installer*> Collect(std::size_t count)
    {
        std::vector<Installer*> finished;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (finished.size() < count && std::chrono::steady_clock::now() < deadline)
        {
            if (Installer* record = Thread()->PopOutputCommand())
                finished.push_back(record);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return finished;
    }
};
} // namespace

TEST_F(InstallThreadTest, EmptyQueues)
{
    Thread()->ScheduleInstall(nullptr);
    EXPECT_FALSE(Thread()->HasOutputCommand());
    EXPECT_EQ(Thread()->PopOutputCommand(), nullptr);
    Installer::ExitInstall();
    Thread()->ExitAndJoin();
    EXPECT_FALSE(Thread()->HasOutputCommand());
}

TEST_F(InstallThreadTest, RecordsRunAndComeBackInOrder)
{
    auto records = MissingFileRecords(5);
    for (auto& record : records)
        record->StartInstall();
    const std::vector<Installer*> finished = Collect(records.size());
    ASSERT_EQ(finished.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        EXPECT_EQ(finished[i], records[i].get()) << i;
        EXPECT_EQ(records[i]->GetStatus(), kUpdateNeeded) << i;
    }
    EXPECT_FALSE(Thread()->HasOutputCommand());
}

TEST_F(InstallThreadTest, SilentInstallOfADiskImage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper needs root";
    auto record = MakeRecord(MakeProductImage("Product.dmg"), true);
    record->StartInstall();
    const std::vector<Installer*> finished = Collect(1);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0], record.get());
    EXPECT_EQ(record->GetStatus(), kInstallComplete);
    EXPECT_TRUE(fs::exists(InstalledFile()));
    EXPECT_TRUE(VolumesEmpty());
}

TEST_F(InstallThreadTest, AFullQueueDropsTheThirtyThirdRecord)
{
    auto blocker = StartBlockingRecord();
    // open -W waits for the opener, which waits for the test.
    EXPECT_EQ(blocker->GetStatus(), kInstallInProgress);
    auto records = MissingFileRecords(33);
    for (auto& record : records)
        Thread()->ScheduleInstall(record.get());
    ReleaseOpener();
    CSingleton<InstallThread>::DestroyInstance();

    EXPECT_EQ(blocker->GetStatus(), kInstallComplete);
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(records[i]->GetStatus(), kUpdateNeeded) << i;
    EXPECT_EQ(records[32]->GetStatus(), kInstallInProgress);
}

TEST_F(InstallThreadTest, DestructionRunsEveryQueuedRecord)
{
    auto blocker = StartBlockingRecord();
    auto records = MissingFileRecords(3);
    for (auto& record : records)
        record->StartInstall();
    ReleaseOpener();
    CSingleton<InstallThread>::DestroyInstance();

    EXPECT_EQ(blocker->GetStatus(), kInstallComplete);
    for (auto& record : records)
        EXPECT_EQ(record->GetStatus(), kUpdateNeeded);

    // A later access starts a new, empty install thread.
    EXPECT_FALSE(Thread()->HasOutputCommand());
}

TEST_F(InstallThreadTest, ARecordQueuedWhileTheWorkerSleepsRunsBeforeItStops)
{
    Thread();
    // Let the worker find its queue empty and go to sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto records = MissingFileRecords(1);
    records[0]->StartInstall();
    CSingleton<InstallThread>::DestroyInstance();
    EXPECT_EQ(records[0]->GetStatus(), kUpdateNeeded);
}

TEST_F(InstallThreadTest, RecordsQueuedBeforeAStopThatPrecedesTheFirstPassStillRun)
{
    // The stop request comes while the new worker is still starting, before it looks
    // at its queue; a few rounds, since the worker may win the race now and then.
    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE(round);
        auto records = MissingFileRecords(3);
        for (auto& record : records)
            record->StartInstall();
        CSingleton<InstallThread>::DestroyInstance();
        for (auto& record : records)
            EXPECT_EQ(record->GetStatus(), kUpdateNeeded);
    }
}
