#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/WaitFor.h"
#include "updatemanager/src/resources/Downloader.h"

namespace Velmora::Testing
{
// Runs a download job of url into target, expecting the MD5 checksum and size, until it
// stops (a failed expectation when it has not within a minute); returns its final state.
inline int RunDownloadJob(const std::string& url, const std::string& target, const std::string& checksum,
                          std::int64_t size)
{
    UpdateManager::DownloaderBackgrounder job("soft/SKU-1");
    job.StartDownload({url, target, checksum, size, 0, {}});
    EXPECT_TRUE(WaitFor([&] { return job.HasStopped(); }, std::chrono::seconds(60), std::chrono::milliseconds(1)));
    return job.GetState();
}
} // namespace Velmora::Testing
