#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "updatemanager/src/resources/Active.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/SharedQueue.h"

namespace Velmora::UpdateManager
{
// Downloads one product's installer on its own worker thread, resuming a partial
// file with a Range request, then verifies the file's size and its MD5, computed
// while the file was written.
// State and progress may be polled from any thread while a transfer runs.
class DownloaderBackgrounder
{
public:
    struct Data
    {
        std::string url;
        std::string file;
        std::string checksum; // expected MD5, lowercase hex; empty when unknown
        std::int64_t size = 0; // expected size, for the first progress value only
        std::int64_t offset = 0; // bytes the caller believes the file already holds
    };

    // The numbers are shared with the update manager; 3 is never set and reads like kStopped.
    enum DownloadState : int
    {
        kIdle = 0,
        kDownloading = 1,
        kStopped = 2,
        kCompleted = 4,
        kDownloadFailed = 5,
    };

    static constexpr const char* kDefaultScheme = "http";

    explicit DownloaderBackgrounder(const std::string& name);
    virtual ~DownloaderBackgrounder();

    DownloaderBackgrounder(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder& operator=(const DownloaderBackgrounder&) = delete;

    void StartDownload(Data data);
    // Asks a running transfer to stop after its current chunk; with wait, returns
    // once no transfer runs. A transfer still queued is not cancelled.
    void StopDownload(bool wait);

    bool HasStopped() const;
    int GetState() const;
    double GetProgress() const;
    // Read only after GetState returned kCompleted.
    std::string GetChecksum() const;

private:
    void HttpDownload(std::shared_ptr<Data> data);
    void FtpDownload(std::shared_ptr<Data> data);
    std::string CreatePath(std::shared_ptr<Data> data);
    // Verifies the file's size and compares the expected checksum with the first of the
    // digests computed while the file was written (none: it could not be hashed).
    int CheckDownload(std::shared_ptr<Data> data, const boost::filesystem::path& path,
                      const std::vector<std::string>& digests);

    std::unique_ptr<ActiveDownloader> activeDownloader;
    SharedQueue<int> stopRequests;
    std::atomic<double> progress{0.0};
    std::atomic<int> state{kIdle};
    HttpClient client;
    std::int64_t position = 0;
    std::int64_t expectedSize = 0;
    std::string checksum;
    std::mutex downloadMutex;
};
} // namespace Velmora::UpdateManager
