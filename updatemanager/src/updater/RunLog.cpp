#include "updatemanager/src/updater/RunLog.h"

#include <ctime>
#include <iostream>

#include "basictools/logger/CLogFile.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/UpdateManager.h"

namespace Velmora::Updater
{
namespace
{
std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[sizeof "2000-01-01T00:00:00Z"];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}
} // namespace

void StartRunLog(const std::string& version, const std::string& sku, const std::string& server)
{
    std::string error;
    std::unique_ptr<CLogFile> file = OpenUserLogFile(&error);
    if (!file)
    {
        std::cerr << "updater: not writing the log file " << UserLogFilePath().string() << ": " << error << std::endl;
        return;
    }
    UpdateManager::Log()->SetFile(std::move(file));
    UpdateManager::Log()->buildLog(UpdateManager::kManagerLogCategory, eLogNotice, "Updater ", version, " started ",
                                   UtcNow(), " for SKU ", sku, " with server ",
                                   server.empty() ? UpdateManager::kProdServer : server);
}
} // namespace Velmora::Updater
