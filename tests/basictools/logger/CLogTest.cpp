#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "basictools/logger/CLogFile.h"
#include "basictools/sharedobject.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

using Velmora::Testing::LogCapture;

namespace
{
std::string PointerText(pthread_t thread)
{
    std::ostringstream text;
    text << reinterpret_cast<const void*>(thread);
    return text.str();
}

// Holds threads alive until released, so that they keep distinct pthread values.
class Gate
{
public:
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return mOpen; });
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mCondition.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mOpen = false;
};
} // namespace

TEST(CLogTest, EngineWithNoCategoriesPrintsOnlyItsOwnFiveLines)
{
    LogCapture capture;
    capture.Log()->buildLog("update_manager", eLogAssert, "dropped");
    capture.Finish();
    const std::string module = Velmora::GetDyLibFullPath();
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   "#### Log engine initialization.",
                                   "LOG - START THREAD " + module,
                                   "LOG - STOP THREAD asked " + module,
                                   "LOG FLUSH DONE " + module,
                                   "#### Log engine destruction.",
                               }));
}

// Keeps each write made to it apart.
class WriteRecorder : public std::streambuf
{
public:
    std::vector<std::string> Writes() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWrites;
    }

protected:
    int overflow(int c) override
    {
        if (c != traits_type::eof())
            Record(std::string(1, static_cast<char>(c)));
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        Record(std::string(text, static_cast<std::size_t>(count)));
        return count;
    }

private:
    void Record(std::string text)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mWrites.push_back(std::move(text));
    }

    mutable std::mutex mMutex;
    std::vector<std::string> mWrites;
};

// The writer thread prints while the engine's own lines are printed on other threads:
// a line made of several writes could take the writer's text in its middle.
TEST(CLogTest, EveryLineReachesTheOutputInOneWrite)
{
    WriteRecorder recorder;
    CSingleton<CLog>::DestroyInstance();
    std::streambuf* saved = std::cout.rdbuf(&recorder);
    CSingleton<CLog>::getInstance()->SetCategoryLevel("download", eLogInfo);
    CSingleton<CLog>::getInstance()->buildLog("download", eLogInfo, "a line");
    CSingleton<CLog>::DestroyInstance();
    std::cout.rdbuf(saved);

    const auto writes = recorder.Writes();
    ASSERT_GE(writes.size(), 6u);
    for (const std::string& write : writes)
        EXPECT_EQ(write.back(), '\n') << "a line cut across writes: \"" << write << '"';
}

TEST(CLogTest, LineFormatFieldByField)
{
    LogCapture capture;
    capture.Enable("update_manager", eLogInfo);
    capture.Enable("a_very_long_category_name", eLogDebug);
    capture.Log()->buildLog("update_manager", eLogInfo, "Count ", 42, ' ', std::string("items"));
    capture.Log()->buildLog("a_very_long_category_name", eLogWarning, "wide");
    capture.Finish();

    std::vector<std::string> logLines;
    for (const auto& line : capture.Lines())
        if (line.rfind("[LOG] ", 0) == 0)
            logLines.push_back(line);
    ASSERT_EQ(logLines.size(), 2u);

    const std::string& line = logLines[0];
    const std::string time = line.substr(6, 6);
    EXPECT_NE(time.find_first_of("0123456789"), std::string::npos);
    EXPECT_EQ(time.find_first_of("0123456789"), 0u) << "left aligned: " << time;
    const std::string rest = line.substr(12);
    const std::string thread = PointerText(pthread_self());
    const std::string expected = " | " + thread + std::string(thread.size() < 5 ? 5 - thread.size() : 0, ' ') +
                                 " | update_manager  | info   | Count 42 items";
    EXPECT_EQ(rest, expected);
    EXPECT_NE(logLines[1].find(" | a_very_long_category_name | warning | wide"), std::string::npos) << logLines[1];
}

TEST(CLogTest, CategoryFilterByLevel)
{
    LogCapture capture;
    capture.Enable("download", eLogWarning);
    for (int level = eLogDebug; level <= eLogAssert; ++level)
        capture.Log()->buildLog("download", static_cast<ELogLevel>(level), "level ", DicoLog[level]);
    capture.Log()->buildLog("install", eLogAssert, "unregistered");
    EXPECT_TRUE(capture.Log()->IsEnabled("download", eLogWarning));
    EXPECT_FALSE(capture.Log()->IsEnabled("download", eLogNotice));
    EXPECT_FALSE(capture.Log()->IsEnabled("install", eLogAssert));
    capture.Finish();
    EXPECT_EQ(capture.Messages(),
              (std::vector<std::string>{"level warning", "level error", "level except", "level assert"}));
}

TEST(CLogTest, ConfigurationText)
{
    LogCapture capture;
    capture.Log()->ConfigureFromText("web=debug, download = error,bogus,install=loud,=info");
    EXPECT_TRUE(capture.Log()->IsEnabled("web", eLogDebug));
    EXPECT_TRUE(capture.Log()->IsEnabled("download", eLogError));
    EXPECT_FALSE(capture.Log()->IsEnabled("download", eLogWarning));
    EXPECT_FALSE(capture.Log()->IsEnabled("install", eLogAssert));
    capture.Log()->ClearCategories();
    capture.Log()->ConfigureFromText("*=notice");
    for (const char* category : {"update_manager", "download", "install", "web", "description", "timing"})
    {
        EXPECT_TRUE(capture.Log()->IsEnabled(category, eLogNotice)) << category;
        EXPECT_FALSE(capture.Log()->IsEnabled(category, eLogInfo)) << category;
    }
}

TEST(CLogTest, PathsAreQuotedWithAmpersandEscapes)
{
    LogCapture capture;
    capture.Enable("install");
    capture.Log()->buildLog("install", eLogInfo, "Mount ", boost::filesystem::path("/tmp/a \"b\"&c.dmg"));
    capture.Finish();
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"Mount \"/tmp/a &\"b&\"&&c.dmg\""});
}

TEST(CLogTest, MessagesOfOneThreadKeepTheirOrderAcrossTheSlotEnd)
{
    LogCapture capture;
    capture.Enable("download");
    const std::string padding(250, 'x');
    std::vector<std::string> expected;
    // About 290 bytes a line: the second batch crosses the end of the 10000-byte slot.
    for (int batch = 0; batch < 2; ++batch)
    {
        for (int i = 0; i < 25; ++i)
        {
            const std::string message = "m" + std::to_string(batch * 25 + i) + " " + padding;
            capture.Log()->buildLog("download", eLogInfo, message);
            expected.push_back(message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
    }
    capture.Finish();
    EXPECT_EQ(capture.Messages(), expected);
    EXPECT_FALSE(capture.Contains("Writing too fast"));
}

TEST(CLogTest, MessagesFromSeveralThreadsAreAllWrittenWhole)
{
    LogCapture capture;
    capture.Enable("web");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&capture, t] {
            for (int i = 0; i < 50; ++i)
                capture.Log()->buildLog("web", eLogDebug, "t", t, " i", i);
        });
    for (auto& thread : threads)
        thread.join();
    capture.Finish();
    std::vector<int> next(4, 0);
    for (const auto& message : capture.Messages())
    {
        const int t = message[1] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, 4);
        EXPECT_EQ(message, "t" + std::to_string(t) + " i" + std::to_string(next[t]));
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(4, 50));
}

TEST(CLogTest, TheTwentyFirstThreadBypassesTheBuffers)
{
    LogCapture capture;
    capture.Enable("install");
    Gate gate;
    std::vector<std::thread> holders;
    for (int t = 0; t < 20; ++t)
        holders.emplace_back([&capture, &gate, t] {
            capture.Log()->buildLog("install", eLogInfo, "holder ", t);
            gate.Wait();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread extra([&capture] { capture.Log()->buildLog("install", eLogInfo, "extra"); });
    extra.join();
    gate.Open();
    for (auto& holder : holders)
        holder.join();
    capture.Finish();

    const auto lines = capture.Lines();
    bool found = false;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    {
        if (lines[i] == "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.")
        {
            found = true;
            EXPECT_NE(lines[i + 1].find("| extra"), std::string::npos) << lines[i + 1];
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(capture.Messages().size(), 21u);
}

// A message of fill characters whose formatted line under this category and level
// is exactly length bytes long, newline included.
std::string MessageForLineOf(CLog* log, const char* category, ELogLevel level, char fill, std::size_t length)
{
    std::ostringstream empty;
    const std::size_t frame = log->getLogMsg(category, level, empty).size();
    return std::string(length - frame, fill);
}

// The writer has drained a first line and is held before it prints it: the slot is
// empty, with its read position past that line, until the writer is released.
void LogAndHoldTheWriter(LogCapture& capture)
{
    capture.HoldWriter();
    capture.Log()->buildLog("download", eLogInfo, "drained");
    ASSERT_TRUE(capture.WaitForHeldWriter());
}

TEST(CLogTest, ALineThatFillsTheSlotExactlyWarns)
{
    LogCapture capture;
    capture.Enable("download");
    LogAndHoldTheWriter(capture);
    const std::string first = MessageForLineOf(capture.Log(), "download", eLogInfo, 'a', 5000);
    const std::string second = MessageForLineOf(capture.Log(), "download", eLogInfo, 'b', 5000);
    capture.Log()->buildLog("download", eLogInfo, first);
    capture.Log()->buildLog("download", eLogInfo, second);
    const std::string out = capture.Finish();

    const std::string warning = " [WRITE] Writing too fast, no time to read ! Msg: [LOG] ";
    const auto found = out.find(warning);
    ASSERT_NE(found, std::string::npos) << "10000 unread bytes in a 10000-byte slot went unreported";
    EXPECT_NE(out.find(" | " + second + "\n\n", found), std::string::npos);
}

TEST(CLogTest, OverrunningASlotWarnsAndStillBuffers)
{
    LogCapture capture;
    capture.Enable("download");
    LogAndHoldTheWriter(capture);
    const std::string first = MessageForLineOf(capture.Log(), "download", eLogInfo, 'a', 6000);
    const std::string second = MessageForLineOf(capture.Log(), "download", eLogInfo, 'b', 6000);
    capture.Log()->buildLog("download", eLogInfo, first);
    capture.Log()->buildLog("download", eLogInfo, second);
    capture.Finish();

    // The second line is printed whole in the warning, and it is buffered all the same:
    // it overwrote the first line and the slot's end, so what the writer finds unread
    // afterwards is the last 2000 bytes of the second line.
    const auto lines = capture.Lines();
    const auto warned = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind(" [WRITE] Writing too fast, no time to read ! Msg: [LOG] ", 0) == 0;
    });
    ASSERT_NE(warned, lines.end());
    EXPECT_EQ(warned->substr(warned->size() - second.size() - 3), " | " + second);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(1999, 'b')), 1);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"drained"});
}

TEST(CLogTest, LongLinesAreCutTo9999Bytes)
{
    LogCapture capture;
    capture.Enable("web");
    capture.Log()->buildLog("web", eLogInfo, std::string(12000, 'z'));
    const std::string out = capture.Finish();
    const auto start = out.find("[LOG] ");
    ASSERT_NE(start, std::string::npos);
    // The cut line lost its newline: the engine's next line follows it directly.
    const auto end = out.find("LOG FLUSH DONE", start);
    EXPECT_EQ(end - start, 9999u);
}

TEST(CLogTest, WriterRestartsAfterAStop)
{
    LogCapture capture;
    capture.Enable("timing");
    capture.Log()->StopWorkingThread();
    capture.Log()->buildLog("timing", eLogNotice, "after stop");
    capture.Finish();
    const auto lines = capture.Lines();
    int starts = 0;
    for (const auto& line : lines)
        starts += line.rfind("LOG - START THREAD ", 0) == 0;
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"after stop"});
}

// Stopping the writer ends its wait for the next drain: a program that stops its log does
// not linger for up to an interval, and what was logged is still written.
TEST(CLogTest, StoppingTheWriterEndsItsWaitForTheNextDrain)
{
    LogCapture capture;
    capture.Enable("timing");
    capture.Log()->StopWorkingThread();
    CLogBuffers::SetDrainInterval(std::chrono::minutes(2));
    capture.Log()->buildLog("timing", eLogNotice, "logged before the stop"); // starts a writer with that interval
    auto stopping = std::async(std::launch::async, [&] { capture.Log()->StopWorkingThread(); });
    const bool stopped = stopping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    CLogBuffers::SetDrainInterval(std::chrono::milliseconds(200));
    EXPECT_TRUE(stopped) << "the stop waited for the writer's next drain";
    stopping.get();
    capture.Finish();
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"logged before the stop"});
}

// The message parts of the "[LOG]" lines of a log file.
std::vector<std::string> FileMessages(const boost::filesystem::path& file)
{
    std::vector<std::string> messages;
    for (const std::string& line : Velmora::Testing::SplitLines(Velmora::Testing::ReadFile(file)))
    {
        std::string::size_type pos = 0;
        for (int bar = 0; bar < 4 && pos != std::string::npos; ++bar)
            pos = line.find(" | ", pos + 1);
        if (line.rfind("[LOG] ", 0) == 0 && pos != std::string::npos)
            messages.push_back(line.substr(pos + 3));
    }
    return messages;
}

TEST(CLogTest, TheFileTakesEveryCategoryFromInfoUpWhateverStandardOutputTakes)
{
    Velmora::Testing::TempFolder folder;
    LogCapture capture;
    capture.Enable("web", eLogDebug);
    EXPECT_FALSE(capture.Log()->IsEnabled("download", eLogError));
    std::string error;
    capture.Log()->SetFile(CLogFile::Open(::open(folder.Path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                          "run.log", CLogFile::kDefaultLimit, &error));
    ASSERT_TRUE(capture.Log()->HasFile()) << error;
    EXPECT_TRUE(capture.Log()->IsEnabled("download", eLogInfo));
    EXPECT_FALSE(capture.Log()->IsEnabled("download", eLogDebug));

    capture.Log()->buildLog("web", eLogDebug, "web debug");
    capture.Log()->buildLog("web", eLogWarning, "web warning");
    capture.Log()->buildLog("download", eLogDebug, "download debug");
    capture.Log()->buildLog("download", eLogInfo, "download info");
    capture.Log()->buildLog("install", eLogError, "install error from http://user:password@host/a.dmg");
    std::thread([&capture] { capture.Log()->buildLog("timing", eLogNotice, "from another thread"); }).join();
    capture.Finish();

    EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"web debug", "web warning"}));
    auto written = FileMessages(folder.Path("run.log"));
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"download info", "from another thread",
                                                 "install error from http://***@host/a.dmg", "web warning"}));
}
