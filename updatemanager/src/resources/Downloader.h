#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "updatemanager/src/resources/Active.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/SharedQueue.h"

namespace Velmora::UpdateManager
{
// Downloads one product's installer on its own worker thread, resuming a partial
// file with a Range request, then verifies the file's size, MD5 and, for a signed
// release, SHA-256; the digests are computed while the file is written.
// State and progress may be polled from any thread while a transfer runs.
class DownloaderBackgrounder
{
public:
    struct Data
    {
        std::string url;
        std::string file;
        std::string checksum;    // expected MD5, lowercase hex; empty when unknown
        std::int64_t size = 0;   // expected size, for the first progress value only
        std::int64_t offset = 0; // bytes the caller believes the file already holds
        std::string sha256;      // signed SHA-256, lowercase hex; empty for an unsigned release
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
    // The SHA-256 of the file as it was written (for a signed release, the one that
    // matched the signed SHA-256); read only after GetState returned kCompleted.
    std::string GetSha256() const;

private:
    void HttpDownload(std::shared_ptr<Data> data);
    void FtpDownload(std::shared_ptr<Data> data);
    std::string CreatePath(std::shared_ptr<Data> data);
    // The digests of the file computed while it was written; empty when not asked for
    // or when the file could not be hashed.
    struct FileDigests
    {
        std::string md5;
        std::string sha256;
    };

    // Verifies the file's size and compares the expected checksums with the digests.
    int CheckDownload(std::shared_ptr<Data> data, const boost::filesystem::path& path, const FileDigests& digests);
    // A file that passed the other checks must also have the signed SHA-256, when there
    // is one; one that does not is removed.
    int CheckSignedSha256(const Data& data, const boost::filesystem::path& path, const std::string& computed,
                          int result);

    std::unique_ptr<ActiveDownloader> mActiveDownloader;
    SharedQueue<int> mStopRequests;
    std::atomic<double> mProgress{0.0};
    std::atomic<int> mState{kIdle};
    HttpClient mClient;
    std::int64_t mPosition = 0;
    std::int64_t mExpectedSize = 0;
    std::string mChecksum;
    std::string mSha256;
    std::mutex mDownloadMutex;
};
} // namespace Velmora::UpdateManager
