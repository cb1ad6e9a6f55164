#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "basictools/CSingleton.h"
#include "basictools/logger/CLogBuffers.h"

enum ELogLevel
{
    eLogDebug = 0,
    eLogInfo = 1,
    eLogNotice = 2,
    eLogWarning = 3,
    eLogError = 4,
    eLogExcept = 5,
    eLogAssert = 6,
};

// Level names indexed by ELogLevel, terminated by a null entry.
extern const char* const DicoLog[];

template <typename... Values>
void concat(std::ostringstream& stream, const Values&... values)
{
    ((stream << values), ...);
}

// The process-wide logger. Categories are enabled for standard output from the
// environment variable UPDATER_LOG ("category=level,..."; "*" stands for every category
// the system uses) when the engine is created, or with SetCategoryLevel. Once a log file
// is set (SetFile), every message from info up is written to it as well, whatever the
// categories enabled for standard output.
class CLog : public CLogBuffers, public CSingleton<CLog>
{
public:
    static constexpr int kMaxLineLength = 9999;
    static constexpr ELogLevel kFileLevel = eLogInfo;

    CLog();
    ~CLog() override;

    template <typename First, typename... Rest>
    void buildLog(const char* category, ELogLevel level, const First& first, const Rest&... rest)
    {
        const bool toConsole = IsEnabledForConsole(category, level);
        const bool toFile = IsEnabledForFile(level);
        if (!toConsole && !toFile)
            return;
        std::ostringstream message;
        message << first;
        concat(message, rest...);
        const std::string line = getLogMsg(category, level, message);
        const int length =
            line.size() > static_cast<std::size_t>(kMaxLineLength) ? kMaxLineLength : static_cast<int>(line.size());
        if (toConsole)
            WriteDataInBuffer(line.data(), length);
        if (toFile)
            WriteDataInFileBuffer(line.data(), length);
    }

    // True when a message of this category and level is written anywhere.
    bool IsEnabled(const char* category, ELogLevel level) const;
    // The filter of standard output: the enabled categories.
    bool IsEnabledForConsole(const char* category, ELogLevel level) const;
    // The filter of the log file (SetFile): every category from info up.
    bool IsEnabledForFile(ELogLevel level) const { return level >= kFileLevel && HasFile(); }
    std::string getLogMsg(const char* category, ELogLevel level, std::ostringstream& message) const;

    // Enables a category from this level up. Safe while other threads log.
    void SetCategoryLevel(const std::string& category, ELogLevel level);
    // Drops every category: nothing is logged afterwards.
    void ClearCategories();

    // Parses a UPDATER_LOG value; malformed entries are reported on standard error and skipped.
    void ConfigureFromText(const std::string& text);

private:
    using CategoryTable = std::map<std::string, ELogLevel>;

    // The logging path reads the table through an atomic pointer without a lock;
    // a change publishes a new table and keeps the old ones alive until destruction.
    void Publish(std::unique_ptr<CategoryTable> table);

    std::atomic<const CategoryTable*> mCategories{nullptr};
    std::mutex mCategoriesMutex;
    std::vector<std::unique_ptr<CategoryTable>> mCategoryTables;
    std::chrono::system_clock::time_point mStartTime;
};
