#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "basictools/CSingleton.h"
#include "basictools/CTiming.h"
#include "basictools/boundedfile.h"
#include "basictools/sharedobject.h"
#include "basictools/stlutils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

namespace
{
std::atomic<int> gConstructions{0};

class SlowService : public CSingleton<SlowService>
{
public:
    SlowService()
    {
        ++gConstructions;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

// Exit-time probe: a service whose instance is still present at exit, and a check
// that runs after the static owners are gone (the executable's destructor functions
// run after every exit handler).
std::atomic<int> gExitServiceConstructions{0};
std::atomic<bool> gCheckAfterExit{false};

class ExitService : public CSingleton<ExitService>
{
public:
    ExitService() { ++gExitServiceConstructions; }
};

__attribute__((destructor)) void GetTheInstanceAfterExit()
{
    if (!gCheckAfterExit)
        return;
    // The instance deleted at exit must not be handed out: a fresh one is made.
    ExitService::getInstance();
    ::_exit(gExitServiceConstructions == 2 ? 0 : 1);
}

using Tokens = std::vector<std::string>;

Tokens Tokenize(const std::string& text, const std::string& separators, bool whole)
{
    Tokens tokens;
    Velmora::stlutils::tokenize(text, tokens, separators, whole);
    return tokens;
}
} // namespace

TEST(SingletonTest, RacingThreadsCreateOneInstanceAndDestroyMakesAFreshOne)
{
    SlowService::DestroyInstance();
    gConstructions = 0;
    std::vector<SlowService*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = SlowService::getInstance(); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(gConstructions.load(), 1);
    for (SlowService* instance : seen)
        EXPECT_EQ(instance, seen[0]);

    SlowService::DestroyInstance();
    SlowService::getInstance();
    EXPECT_EQ(gConstructions.load(), 2);
    SlowService::DestroyInstance();
}

TEST(SingletonDeathTest, AnExitHandlerAfterTheExitTimeDestructionGetsALiveInstance)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ExitService::getInstance();
            gCheckAfterExit = true;
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TokenizeTest, Cases)
{
    struct Case
    {
        std::string text, separators;
        bool whole;
        Tokens expected;
    };
    const std::vector<Case> cases = {
        {"1.2.3", ".", false, {"1", "2", "3"}},
        {"..1..2.", ".", false, {"1", "2"}},
        {"", ".", false, {}},
        {"...", ".", false, {}},
        {"a b,c", " ,", false, {"a", "b", "c"}},
        {"a--b----c--", "--", true, {"a", "b", "", "c", ""}},
        {"--a", "--", true, {"a"}},
        {"", "--", true, {""}},
        {"abc", "--", true, {"abc"}},
        {"a-b", "", true, {"a-b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tokenize(c.text, c.separators, c.whole), c.expected) << c.text << " / " << c.separators;
}

TEST(TokenizeTest, AppendsWithoutClearing)
{
    Tokens tokens{"x"};
    Velmora::stlutils::tokenize("1.2", tokens, ".", false);
    EXPECT_EQ(tokens, (Tokens{"x", "1", "2"}));
}

TEST(TimingTest, UnitsAndLoggedDuration)
{
    Velmora::Testing::LogCapture capture;
    capture.Enable("timing", eLogNotice);
    {
        Velmora::CTiming micros("Micro", false);
        EXPECT_EQ(micros.GetUnit(), "micros");
        Velmora::CTiming millis("Complete Scan", true);
        EXPECT_EQ(millis.GetUnit(), "ms");
        EXPECT_LT(millis.GetDuration(), 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    capture.Finish();
    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 2u);
    // Destroyed in reverse order: the millisecond timer logs first.
    EXPECT_TRUE(messages[0].rfind("Complete Scan : ", 0) == 0) << messages[0];
    EXPECT_TRUE(messages[0].size() > 3 && messages[0].substr(messages[0].size() - 3) == " ms") << messages[0];
    const long long ms = std::stoll(messages[0].substr(std::string("Complete Scan : ").size()));
    EXPECT_GE(ms, 30);
    EXPECT_TRUE(messages[1].rfind("Micro : ", 0) == 0) << messages[1];
    EXPECT_NE(messages[1].find(" micros"), std::string::npos);
}

TEST(SharedObjectTest, ModulePathIsThisExecutable)
{
    EXPECT_EQ(Velmora::RemoveCurrentDirSegments("/a/./b/./c"), "/a/b/c");
    EXPECT_EQ(Velmora::RemoveCurrentDirSegments("/a/././b"), "/a/b");
    EXPECT_EQ(Velmora::RemoveCurrentDirSegments("/plain"), "/plain");
    const std::filesystem::path reported = Velmora::GetDyLibFullPath();
    EXPECT_EQ(std::filesystem::canonical(reported), std::filesystem::canonical("/proc/self/exe"));
}

TEST(BoundedFileTest, WhatIsReadAndWhatIsRefused)
{
    using Velmora::BoundedRead;
    Velmora::Testing::TempFolder folder;
    folder.Write("small.json", "{}");
    folder.Write("large.json", std::string(11, ' '));
    ASSERT_EQ(mkfifo(folder.Path("pipe").c_str(), 0600), 0);
    struct Case
    {
        boost::filesystem::path path;
        BoundedRead expected;
    };
    const Case cases[] = {
        {folder.Path("small.json"), BoundedRead::kRead},
        {folder.Path("large.json"), BoundedRead::kTooLarge},
        {folder.Path("pipe"), BoundedRead::kNotARegularFile},
        {folder.Path(""), BoundedRead::kNotARegularFile},
        {folder.Path("absent.json"), BoundedRead::kCannotOpen},
        {folder.Path("small.json/below"), BoundedRead::kCannotOpen},
        {boost::filesystem::path(), BoundedRead::kCannotOpen},
    };
    for (const Case& item : cases)
    {
        std::string bytes = "stale";
        EXPECT_EQ(Velmora::ReadBoundedFile(item.path, 10, bytes), item.expected) << item.path;
        if (item.expected == BoundedRead::kRead)
        {
            EXPECT_EQ(bytes, "{}");
        }
    }
}
