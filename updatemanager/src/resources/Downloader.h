#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "updatemanager/src/resources/Active.h"
#include "updatemanager/src/resources/DownloadDigests.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/SharedQueue.h"

namespace Velmora::UpdateManager
{
class AppendingFile;
class StreamingHasher;

// Downloads one product's installer on its own worker thread, resuming a partial
// file with a Range request, then verifies the file's size and the digests that
// DownloadDigests names, computed while the file is written. Outages are waited out
// and the transfer resumed, as its Patience says.
// State and progress may be polled from any thread while a transfer runs.
class DownloaderBackgrounder
{
public:
    struct Data
    {
        std::string url;
        std::string file;
        std::string checksum;    // expected MD5, lowercase hex; empty when unknown
        std::int64_t size = 0;   // expected size; decides where the server announces none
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

    // How a download waits out an outage. A transfer that ends early (a cut or lost
    // connection, a refused one, a time-out) is tried again after each wait in turn; the
    // schedule starts over whenever a transfer brought new bytes, and the job stops once
    // it is spent. A transfer that brings fewer than floorBytes in any floorWindow counts
    // as ended early. Meanwhile the job stays downloading, with its progress.
    struct Patience
    {
        std::vector<std::chrono::milliseconds> waits;
        std::int64_t floorBytes = 0;
        std::chrono::milliseconds floorWindow{0};

        // Waits of about 1, 2, 4, 8, 16 and 30 s (an outage of a minute is survived) and a
        // floor of 1 KB/s over 30 s, unless SetDefault gave others.
        static Patience Default();
        // For tests, which cannot wait a minute: the patience of every job made afterwards.
        static void SetDefault(const Patience& patience);
    };

    explicit DownloaderBackgrounder(const std::string& name, Patience patience = Patience::Default());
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
    // The digests of the file as it was written, those of DownloadDigests in its order,
    // each matching its expected value; read only after GetState returned kCompleted.
    std::vector<ComputedDigest> GetDigests() const;

private:
    void HttpDownload(std::shared_ptr<Data> data);
    enum class Ending
    {
        kFinal,             // the state is final
        kEarly,             // ended early and may be tried again; the state stays kDownloading
        kSplicedFileFailed, // bytes kept from before proved not to be a part of the file
    };
    // One request for the rest of the file and, when its body is complete, the checks.
    Ending Transfer(const std::shared_ptr<Data>& data, const boost::filesystem::path& path, const std::string& url);
    // Transfers until the state is final, waiting out early ends as the patience says.
    Ending TransferPatiently(const std::shared_ptr<Data>& data, const boost::filesystem::path& path,
                             const std::string& url);
    // Reads the body into output until its end, a stop request, a failed write or a
    // transfer slower than the floor; returns the state it ends in (kDownloading at the
    // end of the body) and whether it may be tried again. Each block is received into the
    // room the hasher, when there is one, lends.
    int ReadBody(AppendingFile& output, StreamingHasher* hasher, const boost::filesystem::path& path, bool& retry);
    void FtpDownload(std::shared_ptr<Data> data);
    std::string CreatePath(std::shared_ptr<Data> data);
    // The size the file must have: the server's, else the description's.
    std::int64_t ExpectedSize(const Data& data) const;
    // False, with the reason logged, when the expected size is known and the rest of the
    // file cannot fit on its disk.
    static bool HasRoomFor(const Data& data, const boost::filesystem::path& path);
    // Verifies the file's size, then each expected digest in turn against the digests
    // computed while the file was written (none when the file could not be hashed).
    int CheckDownload(const Data& data, const boost::filesystem::path& path,
                      const std::vector<ExpectedDigest>& expected, const std::vector<ComputedDigest>& computed);
    // The verdict after one expected digest, given the verdict of the checks before it.
    static int CheckDigest(const ExpectedDigest& expected, const std::string& computed,
                           const boost::filesystem::path& path, int result);

    const Patience mPatience;
    std::unique_ptr<ActiveDownloader> mActiveDownloader;
    SharedQueue<int> mStopRequests;
    std::atomic<double> mProgress{0.0};
    std::atomic<int> mState{kIdle};
    HttpClient mClient;
    std::int64_t mPosition = 0;
    std::int64_t mExpectedSize = 0;
    std::vector<ComputedDigest> mDigests;
    std::mutex mDownloadMutex;
};
} // namespace Velmora::UpdateManager
