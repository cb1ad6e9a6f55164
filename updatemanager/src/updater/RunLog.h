#pragma once

#include <string>

namespace Velmora::Updater
{
// Sends this run's log to the per-user log file as well (UserLogFilePath), starting with
// a line that gives the time, the updater's version, the SKU and the server (the
// production server when server is empty). When the file cannot be opened the update
// goes on all the same, and one line on standard error says why.
void StartRunLog(const std::string& version, const std::string& sku, const std::string& server);
} // namespace Velmora::Updater
