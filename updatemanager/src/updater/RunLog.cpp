/*
 * Attaches the per-user log file to the manager log and writes the opening line of the run.
 */
#include "updatemanager/src/updater/RunLog.h"

#include <iostream>

#include "basictools/logger/CLogFile.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/UpdateManager.h"

namespace Velmora::Updater
{
void StartRunLog(const std::string& version, const std::string& sku, const std::string& server)
{
    std::string error;
    // On failure, error receives the reason that is printed below.
    std::unique_ptr<CLogFile> file = OpenUserLogFile(&error);
    if (!file)
    {
        std::cerr << "updater: not writing the log file " << UserLogFilePath().string() << ": " << error << std::endl;
        return;
    }
    // The file is handed to the logger before the first line, so the opening line reaches the file
    // too.
    UpdateManager::Log()->SetFile(std::move(file));
    UpdateManager::Log()->buildLog(UpdateManager::kManagerLogCategory, eLogNotice, "Updater ", version, " started ",
                                   UtcTimestamp(), " for SKU ", sku, " with server ",
                                   server.empty() ? UpdateManager::kProdServer : server);
}
} // namespace Velmora::Updater
