#pragma once

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "basictools/logger/CLog.h"
#include "tests/support/Files.h"

namespace Velmora::Testing
{
// Runs a fresh log engine whose standard output goes to a string.
// Categories start empty whatever UPDATER_LOG says; enable what a test reads.
class LogCapture
{
public:
    LogCapture()
    {
        CSingleton<CLog>::DestroyInstance();
        mSaved = std::cout.rdbuf(mCaptured.rdbuf());
        unsetenv("UPDATER_LOG");
        CSingleton<CLog>::getInstance();
    }

    ~LogCapture()
    {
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
        CSingleton<CLog>::DestroyInstance();
        return mCaptured.str();
    }

    // The printed lines so far; call after Finish, or after the writer has drained.
    std::vector<std::string> Lines() const { return SplitLines(mCaptured.str()); }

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

    bool Contains(const std::string& text) const { return mCaptured.str().find(text) != std::string::npos; }

private:
    std::stringstream mCaptured;
    std::streambuf* mSaved = nullptr;
};
} // namespace Velmora::Testing
