#include "updatemanager/src/resources/Downloader.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/AppendingFile.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/StreamingHasher.h"

namespace Velmora::UpdateManager
{
namespace
{
// The digests to compute while the file arrives: MD5 when one is expected, and always
// SHA-256, which the install hands to the helper tool as the digest of the bytes that
// were written.
std::vector<Digest::Algorithm> DigestsToCompute(const DownloaderBackgrounder::Data& data)
{
    std::vector<Digest::Algorithm> algorithms;
    if (!data.checksum.empty())
        algorithms.push_back(Digest::Algorithm::kMd5);
    algorithms.push_back(Digest::Algorithm::kSha256);
    return algorithms;
}
} // namespace

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
    : mActiveDownloader(ActiveDownloader::createActive(name))
{
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    StopDownload(true);
    // Jobs still queued use the members below: finish them and end the worker first.
    mActiveDownloader.reset();
}

void DownloaderBackgrounder::StartDownload(Data data)
{
    auto shared = std::make_shared<Data>(std::move(data));
    mState = kIdle;
    if (boost::algorithm::istarts_with(shared->url, "ftp"))
    {
        mActiveDownloader->Send([this, shared] { FtpDownload(shared); });
        return;
    }
    if (!boost::algorithm::istarts_with(shared->url, "http"))
        shared->url = "http://" + shared->url;
    mActiveDownloader->Send([this, shared] { HttpDownload(shared); });
}

void DownloaderBackgrounder::StopDownload(bool wait)
{
    if (mState == kDownloading)
        mStopRequests.Push(1);
    if (wait)
    {
        std::lock_guard<std::mutex> lock(mDownloadMutex);
    }
}

bool DownloaderBackgrounder::HasStopped() const
{
    const int current = mState;
    return current != kIdle && current != kDownloading;
}

int DownloaderBackgrounder::GetState() const
{
    return mState;
}

double DownloaderBackgrounder::GetProgress() const
{
    return mProgress;
}

std::string DownloaderBackgrounder::GetChecksum() const
{
    return mChecksum;
}

std::string DownloaderBackgrounder::GetSha256() const
{
    return mSha256;
}

void DownloaderBackgrounder::HttpDownload(std::shared_ptr<Data> data)
{
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    // Requests made before this transfer began were meant for an earlier one.
    while (!mStopRequests.IsEmpty())
        mStopRequests.TryPop();
    const boost::filesystem::path path(data->file);
    Log()->buildLog("download", eLogInfo, "HttpDownload Start ", WithoutPassword(data->url), " -> ", path,
                    " (expected size: ", data->size, ", checksum: ", data->checksum);
    try
    {
        const std::string url = CreatePath(data);
        mState = kDownloading;

        // A partial file that disagrees with the caller's offset cannot be trusted: start over.
        if (static_cast<std::int64_t>(Check::ComputeSize(path)) != data->offset)
        {
            data->offset = 0;
            boost::filesystem::remove(path);
        }
        mProgress = data->size > 0 && data->offset >= 0
                        ? std::min(1.0, static_cast<double>(data->offset) / static_cast<double>(data->size))
                        : 0.0;

        // The file is hashed as it is written; a resumed file's bytes on disk first, read
        // again by every transfer (nothing from an earlier one is trusted), while this one
        // connects.
        const std::vector<Digest::Algorithm> algorithms = DigestsToCompute(*data);
        const auto startHashing = [&] {
            return algorithms.empty()
                       ? nullptr
                       : std::make_unique<StreamingHasher>(algorithms, StreamingHasher::FilePrefix{path, data->offset});
        };
        std::unique_ptr<StreamingHasher> hasher = startHashing();
        AppendingFile output(path);
        output.ObserveWrites([&hasher](const char* bytes, std::size_t size) {
            if (hasher)
                hasher->Add(bytes, size);
        });
        mClient.StartingAt(data->offset).Setup(url);
        mExpectedSize = mClient.GetTotalLenght();
        if (mClient.HasSetupSucceeded())
        {
            if (data->offset > 0 && mClient.GetStatus() == Poco::Net::HTTPResponse::HTTP_OK)
            {
                // The server ignored the range and sends the whole file: write it from byte 0.
                Log()->buildLog("download", eLogWarning, "Range ignored by the server for ", WithoutPassword(data->url),
                                ", downloading ", path, " from the start");
                data->offset = 0;
                hasher = startHashing(); // the old hasher stops reading the file before it is emptied
                output.Truncate();
                mClient.StartingAt(0);
                mExpectedSize = mClient.GetTotalLenght();
                mProgress = 0.0;
            }
            else
            {
                mProgress = mClient.GetProgress();
            }

            while (mClient.HasBytesToRead())
            {
                // Checked once the next block is in hand: a stop requested while it was on its
                // way keeps it out of the file.
                if (!mStopRequests.IsEmpty())
                {
                    mStopRequests.TryPop();
                    mState = kStopped;
                    break;
                }
                if (mClient.Read(output) == 0)
                {
                    mState = kStopped;
                    break;
                }
                mProgress = mClient.GetProgress();
                mPosition = mClient.GetPosition();
            }
            if (mClient.GetResult() == kInterrupted)
                mState = kStopped;
            else if (mClient.GetResult() == kFailed)
                mState = kDownloadFailed;
        }
        else
        {
            mState = mClient.GetResult() == kConnectionFailed ? kStopped : kDownloadFailed;
        }
        output.Close();
        Log()->buildLog("download", eLogInfo, "Download complete (", path, ")");

        if (mState == kDownloading)
        {
            FileDigests digests;
            const std::vector<std::string> computed = hasher ? hasher->Finish() : std::vector<std::string>();
            for (std::size_t i = 0; i < computed.size(); ++i)
                (algorithms[i] == Digest::Algorithm::kMd5 ? digests.md5 : digests.sha256) = computed[i];
            mState = CheckDownload(data, path, digests);
        }
    }
    catch (const std::exception& error)
    {
        Log()->buildLog("download", eLogError, "Error while downloading ", WithoutPassword(data->url), " to ",
                        path.string(), " : ", error.what());
        mState = kDownloadFailed;
    }
}

void DownloaderBackgrounder::FtpDownload(std::shared_ptr<Data> data)
{
    // No FTP transport exists: the download fails instead of never ending.
    Log()->buildLog("download", eLogError, "Cannot download ", WithoutPassword(data->url), ": ftp is not supported");
    mState = kDownloadFailed;
}

std::string DownloaderBackgrounder::CreatePath(std::shared_ptr<Data> data)
{
    Poco::URI uri(data->url);
    if (uri.getScheme().empty())
        uri.setScheme(kDefaultScheme);
    return uri.toString();
}

int DownloaderBackgrounder::CheckDownload(std::shared_ptr<Data> data, const boost::filesystem::path& path,
                                          const FileDigests& digests)
{
    int result = kCompleted;
    if (mExpectedSize < 1)
    {
        Log()->buildLog("download", eLogError, "Invalid expected size for ", data->file, " (", mExpectedSize, ")");
    }
    else
    {
        mPosition = static_cast<std::int64_t>(Check::ComputeSize(path));
        if (mPosition != mExpectedSize)
        {
            Log()->buildLog("download", eLogError, "The size of ", path.string(), " is ", mPosition, " while ",
                            mExpectedSize, " is expected");
            result = kDownloadFailed;
        }
    }

    mChecksum.clear();
    mSha256.clear();
    if (data->checksum.empty())
    {
        Log()->buildLog("download", eLogWarning, "No expected checksum for ", path.string(),
                        ". Can't verify download.");
        return CheckSignedSha256(*data, path, digests.sha256, result);
    }
    mChecksum = digests.md5;
    Log()->buildLog("download", eLogDebug, "Checksum : '", mChecksum, "'. Expected: '", data->checksum, "'");
    if (mChecksum == data->checksum)
        return CheckSignedSha256(*data, path, digests.sha256, result);
    Log()->buildLog("download", eLogError, "Bad checksum for ", path.string());
    return kDownloadFailed;
}

int DownloaderBackgrounder::CheckSignedSha256(const Data& data, const boost::filesystem::path& path,
                                              const std::string& computed, int result)
{
    if (result != kCompleted)
        return result;
    if (data.sha256.empty() || computed == data.sha256)
    {
        mSha256 = computed;
        return result;
    }
    Log()->buildLog("download", eLogError, "Refusing ", path.string(), ": its SHA-256 is '", computed,
                    "' while the signed release has '", data.sha256, "'; the file is removed");
    boost::system::error_code ignored;
    boost::filesystem::remove(path, ignored);
    return kDownloadFailed;
}
} // namespace Velmora::UpdateManager
