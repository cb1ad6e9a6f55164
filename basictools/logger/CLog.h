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

// The process-wide logger. Categories are enabled from the environment variable
// UPDATER_LOG ("category=level,..."; "*" stands for every category the system
// uses) when the engine is created, or with SetCategoryLevel.
class CLog : public CLogBuffers, public CSingleton<CLog>
{
public:
    static constexpr int kMaxLineLength = 9999;

    CLog();
    ~CLog() override;

    template <typename First, typename... Rest>
    void buildLog(const char* category, ELogLevel level, const First& first, const Rest&... rest)
    {
        if (!IsEnabled(category, level))
            return;
        std::ostringstream message;
        message << first;
        concat(message, rest...);
        const std::string line = getLogMsg(category, level, message);
        const int length =
            line.size() > static_cast<std::size_t>(kMaxLineLength) ? kMaxLineLength : static_cast<int>(line.size());
        WriteDataInBuffer(line.data(), length);
    }

    bool IsEnabled(const char* category, ELogLevel level) const;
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
