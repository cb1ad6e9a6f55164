#include "updatemanager/src/resources/Downloader.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/AppendingFile.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/StreamingHasher.h"

namespace Velmora::UpdateManager
{
namespace
{
// The digests computed while the file arrives; the checksum compared is the first.
const std::vector<Digest::Algorithm> kDigests = {Digest::Algorithm::kMd5};
} // namespace

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
    : activeDownloader(ActiveDownloader::createActive(name))
{
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    StopDownload(true);
    // Jobs still queued use the members below: finish them and end the worker first.
    activeDownloader.reset();
}

void DownloaderBackgrounder::StartDownload(Data data)
{
    auto shared = std::make_shared<Data>(std::move(data));
    state = kIdle;
    if (boost::algorithm::istarts_with(shared->url, "ftp"))
    {
        activeDownloader->Send([this, shared] { FtpDownload(shared); });
        return;
    }
    if (!boost::algorithm::istarts_with(shared->url, "http"))
        shared->url = "http://" + shared->url;
    activeDownloader->Send([this, shared] { HttpDownload(shared); });
}

void DownloaderBackgrounder::StopDownload(bool wait)
{
    if (state == kDownloading)
        stopRequests.Push(1);
    if (wait)
    {
        std::lock_guard<std::mutex> lock(downloadMutex);
    }
}

bool DownloaderBackgrounder::HasStopped() const
{
    const int current = state;
    return current != kIdle && current != kDownloading;
}

int DownloaderBackgrounder::GetState() const
{
    return state;
}

double DownloaderBackgrounder::GetProgress() const
{
    return progress;
}

std::string DownloaderBackgrounder::GetChecksum() const
{
    return checksum;
}

void DownloaderBackgrounder::HttpDownload(std::shared_ptr<Data> data)
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    const boost::filesystem::path path(data->file);
    Log()->buildLog("download", eLogInfo, "HttpDownload Start ", data->url, " -> ", path,
                    " (expected size: ", data->size, ", checksum: ", data->checksum);
    try
    {
        const std::string url = CreatePath(data);
        state = kDownloading;

        // A partial file that disagrees with the caller's offset cannot be trusted: start over.
        if (static_cast<std::int64_t>(Check::ComputeSize(path)) != data->offset)
        {
            data->offset = 0;
            boost::filesystem::remove(path);
        }
        progress = data->size > 0 && data->offset >= 0
                       ? std::min(1.0, static_cast<double>(data->offset) / static_cast<double>(data->size))
                       : 0.0;

        // The file is hashed as it is written; a resumed file's bytes on disk first, read
        // again by every transfer (nothing from an earlier one is trusted), while this one
        // connects.
        const auto startHashing = [&] {
            return data->checksum.empty() ? nullptr
                                          : std::make_unique<StreamingHasher>(
                                                kDigests, StreamingHasher::FilePrefix{path, data->offset});
        };
        std::unique_ptr<StreamingHasher> hasher = startHashing();
        AppendingFile output(path);
        output.ObserveWrites([&hasher](const char* bytes, std::size_t size) {
            if (hasher)
                hasher->Add(bytes, size);
        });
        client.StartingAt(data->offset).Setup(url);
        expectedSize = client.GetTotalLenght();
        if (client.HasSetupSucceeded())
        {
            if (data->offset > 0 && client.GetStatus() == Poco::Net::HTTPResponse::HTTP_OK)
            {
                // The server ignored the range and sends the whole file: write it from byte 0.
                Log()->buildLog("download", eLogWarning, "Range ignored by the server for ", data->url,
                                ", downloading ", path, " from the start");
                data->offset = 0;
                hasher = startHashing(); // the old hasher stops reading the file before it is emptied
                output.Truncate();
                client.StartingAt(0);
                expectedSize = client.GetTotalLenght();
                progress = 0.0;
            }
            else
            {
                progress = client.GetProgress();
            }

            while (client.HasBytesToRead())
            {
                // Checked once the next block is in hand: a stop requested while it was on its
                // way keeps it out of the file.
                if (!stopRequests.IsEmpty())
                {
                    stopRequests.TryPop();
                    state = kStopped;
                    break;
                }
                if (client.Read(output) == 0)
                {
                    state = kStopped;
                    break;
                }
                progress = client.GetProgress();
                position = client.GetPosition();
            }
            if (client.GetResult() == kInterrupted)
                state = kStopped;
            else if (client.GetResult() == kFailed)
                state = kDownloadFailed;
        }
        else
        {
            state = client.GetResult() == kConnectionFailed ? kStopped : kDownloadFailed;
        }
        output.Close();
        Log()->buildLog("download", eLogInfo, "Download complete (", path, ")");

        if (state == kDownloading)
            state = CheckDownload(data, path, hasher ? hasher->Finish() : std::vector<std::string>());
    }
    catch (const std::exception& error)
    {
        Log()->buildLog("download", eLogError, "Error while downloading ", data->url, " to ", path.string(), " : ",
                        error.what());
        state = kDownloadFailed;
    }
    // A request that came after the transfer ended must not stop the next one.
    stopRequests.TryPop();
}

void DownloaderBackgrounder::FtpDownload(std::shared_ptr<Data>) {}

std::string DownloaderBackgrounder::CreatePath(std::shared_ptr<Data> data)
{
    Poco::URI uri(data->url);
    if (uri.getScheme().empty())
        uri.setScheme(kDefaultScheme);
    return uri.toString();
}

int DownloaderBackgrounder::CheckDownload(std::shared_ptr<Data> data, const boost::filesystem::path& path,
                                          const std::vector<std::string>& digests)
{
    int result = kCompleted;
    if (expectedSize < 1)
    {
        Log()->buildLog("download", eLogError, "Invalid expected size for ", data->file, " (", expectedSize, ")");
    }
    else
    {
        position = static_cast<std::int64_t>(Check::ComputeSize(path));
        if (position != expectedSize)
        {
            Log()->buildLog("download", eLogError, "The size of ", path.string(), " is ", position, " while ",
                            expectedSize, " is expected");
            result = kDownloadFailed;
        }
    }

    checksum.clear();
    if (data->checksum.empty())
    {
        Log()->buildLog("download", eLogWarning, "No expected checksum for ", path.string(),
                        ". Can't verify download.");
        return result;
    }
    checksum = digests.empty() ? std::string() : digests.front();
    Log()->buildLog("download", eLogDebug, "Checksum : '", checksum, "'. Expected: '", data->checksum, "'");
    if (checksum == data->checksum)
        return result;
    Log()->buildLog("download", eLogError, "Bad checksum for ", path.string());
    return kDownloadFailed;
}
} // namespace Velmora::UpdateManager
