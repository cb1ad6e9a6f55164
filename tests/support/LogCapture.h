#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "basictools/logger/CLog.h"
#include "tests/support/Files.h"

namespace Velmora::Testing
{
// Text written to standard output by several threads at once (the log writer and
// the threads that log), each write kept whole. A test may hold the writes of every
// thread but its own, so that the log writer stops in the middle of a pass.
class CaptureBuffer : public std::streambuf
{
public:
    std::string Text() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mText;
    }

    // From now on, writes of other threads wait until Release.
    void Hold()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHolder = std::this_thread::get_id();
        mHeld = true;
    }

    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mHeld = false;
        }
        mChanged.notify_all();
    }

    // Waits until another thread is held in a write; false after a generous limit.
    bool WaitForHeldWriter()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [this] { return mWaiting > 0; });
    }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char character = traits_type::to_char_type(c);
        Append(&character, 1);
        return c;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        Append(text, count);
        return count;
    }

private:
    void Append(const char* text, std::streamsize count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mHeld && std::this_thread::get_id() != mHolder)
        {
            ++mWaiting;
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return !mHeld; });
            --mWaiting;
        }
        mText.append(text, static_cast<std::size_t>(count));
    }

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::string mText;
    bool mHeld = false;
    std::thread::id mHolder;
    int mWaiting = 0;
};

// Runs a fresh log engine whose standard output goes to a string.
// Categories start empty whatever UPDATER_LOG says; enable what a test reads.
class LogCapture
{
public:
    LogCapture()
    {
        CSingleton<CLog>::DestroyInstance();
        mSaved = std::cout.rdbuf(&mCaptured);
        unsetenv("UPDATER_LOG");
        CSingleton<CLog>::getInstance();
    }

    ~LogCapture()
    {
        mCaptured.Release();
        CSingleton<CLog>::DestroyInstance();
        std::cout.rdbuf(mSaved);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    CLog* Log() const { return CSingleton<CLog>::getInstance(); }

    void Enable(const std::string& category, ELogLevel level = eLogDebug) { Log()->SetCategoryLevel(category, level); }

    // Destroys the engine (flushing every slot) and returns all it printed.
    std::string Finish()
    {
        mCaptured.Release();
        CSingleton<CLog>::DestroyInstance();
        return mCaptured.Text();
    }

    // While held, the log writer thread stops at its next output, with the text it
    // took from the slots in hand: nothing more is drained until ReleaseWriter.
    void HoldWriter() { mCaptured.Hold(); }
    void ReleaseWriter() { mCaptured.Release(); }
    bool WaitForHeldWriter() { return mCaptured.WaitForHeldWriter(); }

    // The printed lines so far; call after Finish, or after the writer has drained.
    std::vector<std::string> Lines() const { return SplitLines(mCaptured.Text()); }

    // The message parts of the "[LOG]" lines, in the order printed.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        for (const std::string& line : Lines())
        {
            if (line.rfind("[LOG] ", 0) != 0)
                continue;
            std::string::size_type pos = 0;
            for (int bar = 0; bar < 4 && pos != std::string::npos; ++bar)
                pos = line.find(" | ", pos + 1);
            if (pos != std::string::npos)
                messages.push_back(line.substr(pos + 3));
        }
        return messages;
    }

    bool Contains(const std::string& text) const { return mCaptured.Text().find(text) != std::string::npos; }

private:
    CaptureBuffer mCaptured;
    std::streambuf* mSaved = nullptr;
};
} // namespace Velmora::Testing
