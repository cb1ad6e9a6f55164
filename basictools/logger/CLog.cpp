#include "basictools/logger/CLog.h"

#include <pthread.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>

const char* const DicoLog[] = {"debug", "info", "notice", "warning", "error", "except", "assert", nullptr};

namespace
{
const char* const kSystemCategories[] = {"update_manager", "download", "install", "web", "description", "timing"};

bool LevelFromName(const std::string& name, ELogLevel& level)
{
    for (int index = 0; DicoLog[index] != nullptr; ++index)
    {
        if (name == DicoLog[index])
        {
            level = static_cast<ELogLevel>(index);
            return true;
        }
    }
    return false;
}

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}
} // namespace

CLog::CLog()
{
    Publish(std::make_unique<CategoryTable>());
    if (const char* configuration = std::getenv("UPDATER_LOG"))
        ConfigureFromText(configuration);
    std::cout.clear();
    PrintLine("#### Log engine initialization.");
    mStartTime = std::chrono::system_clock::now();
    StartWorkingThread();
}

CLog::~CLog()
{
    StopWorkingThread();
    PrintLine("#### Log engine destruction.");
}

bool CLog::IsEnabled(const char* category, ELogLevel level) const
{
    return IsEnabledForConsole(category, level) || IsEnabledForFile(level);
}

bool CLog::IsEnabledForConsole(const char* category, ELogLevel level) const
{
    const CategoryTable* table = mCategories.load(std::memory_order_acquire);
    const auto found = table->find(category);
    return found != table->end() && found->second <= level;
}

std::string CLog::getLogMsg(const char* category, ELogLevel level, std::ostringstream& message) const
{
    const auto elapsed = (std::chrono::system_clock::now() - mStartTime) / std::chrono::microseconds(1000);
    std::stringstream line;
    line << std::left;
    line << "[LOG] " << std::setw(6) << elapsed;
    line << " | " << std::setw(5) << reinterpret_cast<const void*>(pthread_self());
    line << " | " << std::setw(15) << category;
    line << " | " << std::setw(6) << DicoLog[level];
    line << " | " << message.str() << std::endl;
    return line.str();
}

void CLog::Publish(std::unique_ptr<CategoryTable> table)
{
    mCategories.store(table.get(), std::memory_order_release);
    mCategoryTables.push_back(std::move(table));
}

void CLog::SetCategoryLevel(const std::string& category, ELogLevel level)
{
    std::lock_guard<std::mutex> lock(mCategoriesMutex);
    auto table = std::make_unique<CategoryTable>(*mCategories.load());
    (*table)[category] = level;
    Publish(std::move(table));
}

void CLog::ClearCategories()
{
    std::lock_guard<std::mutex> lock(mCategoriesMutex);
    Publish(std::make_unique<CategoryTable>());
}

void CLog::ConfigureFromText(const std::string& text)
{
    std::stringstream entries(text);
    std::string entry;
    while (std::getline(entries, entry, ','))
    {
        entry = Trim(entry);
        if (entry.empty())
            continue;
        const auto equals = entry.find('=');
        ELogLevel level = eLogDebug;
        const std::string category = equals == std::string::npos ? std::string() : Trim(entry.substr(0, equals));
        if (category.empty() || !LevelFromName(Trim(entry.substr(equals + 1)), level))
        {
            std::cerr << "UPDATER_LOG: ignoring malformed entry '" << entry << "'" << std::endl;
            continue;
        }
        if (category == "*")
        {
            for (const char* systemCategory : kSystemCategories)
                SetCategoryLevel(systemCategory, level);
        }
        else
        {
            SetCategoryLevel(category, level);
        }
    }
}
