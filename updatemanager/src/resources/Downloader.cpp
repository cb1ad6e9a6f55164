/*
 * Runs each download as a job on a worker created under the given name. StartDownload picks the
 * scheme and posts HttpDownload, or FtpDownload, which refuses. HttpDownload holds mDownloadMutex
 * for the whole job and checks the partial file and the disk room. It then lets TransferPatiently
 * repeat Transfer, which opens the file and the hasher and sets up the client, while ReadBody
 * streams the body; CheckDownload and CheckDigest give the verdict. Other threads reach a job only
 * through the atomic mState and mProgress and the mStopRequests queue, which StopDownload fills
 * and the job's loops drain.
 */
#include "updatemanager/src/resources/Downloader.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <Poco/URI.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/AppendingFile.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/DownloadFolder.h"
#include "updatemanager/src/resources/StreamingHasher.h"

namespace Velmora::UpdateManager
{
namespace
{
// Guards gDefaultPatience, since Default and SetDefault may run on different threads.
std::mutex gDefaultPatienceMutex;
// Six waits adding up to 61 s, then a floor of 30000 bytes per 30 s window, that is 1000 bytes per
// second.
DownloaderBackgrounder::Patience gDefaultPatience{
    {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
     std::chrono::seconds(16), std::chrono::seconds(30)},
    30 * 1000,
    std::chrono::seconds(30)};
} // namespace

// Returns a copy taken under the lock; a job keeps the copy it was built with, so a later
// SetDefault does not reach it.
DownloaderBackgrounder::Patience DownloaderBackgrounder::Patience::Default()
{
    std::lock_guard<std::mutex> lock(gDefaultPatienceMutex);
    return gDefaultPatience;
}

void DownloaderBackgrounder::Patience::SetDefault(const Patience& patience)
{
    std::lock_guard<std::mutex> lock(gDefaultPatienceMutex);
    gDefaultPatience = patience;
}

// The patience is stored in the const mPatience, so it cannot change while a job runs.
DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name, Patience patience)
    : mPatience(std::move(patience)), mActiveDownloader(ActiveDownloader::createActive(name))
{
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    // Waits for a running transfer to end before the worker is torn down.
    StopDownload(true);
    // Jobs still queued use the members below: finish them and end the worker first.
    mActiveDownloader.reset();
}

void DownloaderBackgrounder::StartDownload(Data data)
{
    // The queued lambda may run after this call returns, so it shares ownership of the data
    // instead of referring to the argument.
    auto shared = std::make_shared<Data>(std::move(data));
    // Reset so HasStopped reads false until the job reports its own state.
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
    // A stop is queued only while a transfer is in kDownloading, so a call made while idle leaves
    // nothing behind for the next job.
    if (mState == kDownloading)
        mStopRequests.Push(1);
    if (wait)
    {
        // Taking the mutex and releasing it at once blocks until the running HttpDownload, which
        // holds it for its whole job, returns.
        std::lock_guard<std::mutex> lock(mDownloadMutex);
    }
}

bool DownloaderBackgrounder::HasStopped() const
{
    // mState is read once, so both comparisons test the same value; kStopped, kCompleted and
    // kDownloadFailed all count as stopped.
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

std::vector<ComputedDigest> DownloaderBackgrounder::GetDigests() const
{
    return mDigests;
}

void DownloaderBackgrounder::HttpDownload(std::shared_ptr<Data> data)
{
    // Jobs on one object never overlap, and StopDownload(true) waits on this same lock.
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
        // Set before the size and room checks, so a StopDownload arriving from now on queues a
        // request that the transfer loops will see.
        mState = kDownloading;

        // A partial file that disagrees with the caller's offset cannot be trusted: start over.
        if (static_cast<std::int64_t>(Check::ComputeSize(path)) != data->offset)
        {
            data->offset = 0;
            boost::filesystem::remove(path);
        }
        // Example: offset 250 of size 1000 gives 0.25, and an offset past the size is capped at
        // 1.0. An unknown size (0) or a negative offset gives 0.
        mProgress = data->size > 0 && data->offset >= 0
                        ? std::min(1.0, static_cast<double>(data->offset) / static_cast<double>(data->size))
                        : 0.0;
        if (!HasRoomFor(*data, path))
        {
            mState = kDownloadFailed;
            return;
        }

        // Kept for the log line below, because TransferPatiently moves data->offset forward as
        // bytes arrive.
        const std::int64_t resumedFrom = data->offset;
        Ending ending = TransferPatiently(data, path, url);
        if (ending == Ending::kSplicedFileFailed)
        {
            // Bytes kept from before may be what is wrong: the file is fetched whole, once.
            // The job stays "downloading" meanwhile: a poller never sees a failure it goes on from.
            Log()->buildLog("download", eLogWarning, "Download of ", path, " resumed from byte ", resumedFrom,
                            " failed its checks: downloading it again from the start");
            boost::filesystem::remove(path);
            data->offset = 0;
            mProgress = 0.0;
            ending = TransferPatiently(data, path, url);
        }
        // After the fresh start, TransferPatiently can resume a cut transfer from a non-zero
        // offset, so a second spliced failure is possible; it ends the job instead of starting
        // over again.
        if (ending == Ending::kSplicedFileFailed)
            mState = kDownloadFailed;
    }
    catch (const std::exception& error)
    {
        // Any std::exception ends the job as failed, such as a URI syntax error from CreatePath or
        // a filesystem error from remove.
        Log()->buildLog("download", eLogError, "Error while downloading ", WithoutPassword(data->url), " to ",
                        path.string(), " : ", error.what());
        mState = kDownloadFailed;
    }
}

DownloaderBackgrounder::Ending DownloaderBackgrounder::TransferPatiently(const std::shared_ptr<Data>& data,
                                                                         const boost::filesystem::path& path,
                                                                         const std::string& url)
{
    std::size_t spent = 0; // waits of the schedule used since the last new byte
    for (;;)
    {
        const Ending ending = Transfer(data, path, url);
        if (ending != Ending::kEarly)
            return ending;
        // After an early end, the size on disk becomes the new resume point: data->offset follows
        // the file, not the client.
        const auto onDisk = static_cast<std::int64_t>(Check::ComputeSize(path));
        // Any new byte resets the schedule. With the default waits, a cut that follows progress is
        // retried after 1 s again rather than after the next longer wait.
        if (onDisk > data->offset)
            spent = 0;
        data->offset = onDisk;
        // With six waits, the seventh early end in a row without a new byte stops the job; with no
        // waits, the first early end does.
        if (spent == mPatience.waits.size())
        {
            Log()->buildLog("download", eLogWarning, "Download of ", path, " paused at ", onDisk, " bytes after ",
                            spent, " retries without a new byte");
            mState = kStopped;
            return Ending::kFinal;
        }
        const std::chrono::milliseconds wait = mPatience.waits[spent++];
        Log()->buildLog("download", eLogInfo, "Download of ", path, " resumes from byte ", onDisk, " in ", wait.count(),
                        " ms");
        // Sleeping on the stop queue lets StopDownload cut a wait short. The request is popped so
        // it does not stop the next job.
        if (mStopRequests.WaitForElement(wait))
        {
            mStopRequests.TryPop();
            mState = kStopped;
            return Ending::kFinal;
        }
    }
}

DownloaderBackgrounder::Ending DownloaderBackgrounder::Transfer(const std::shared_ptr<Data>& data,
                                                                const boost::filesystem::path& path,
                                                                const std::string& url)
{
    // The file is hashed as it is written; a resumed file's bytes on disk first, read
    // again by every transfer (nothing from an earlier one is trusted), while this one
    // connects.
    const std::vector<ExpectedDigest> expected = DownloadDigests(data->checksum, data->sha256);
    std::vector<Digest::Algorithm> algorithms;
    for (const ExpectedDigest& digest : expected)
        algorithms.push_back(digest.algorithm);
    // A lambda, because a fresh hasher is needed when the server restarts from byte 0. With no
    // expected digest it gives null, and ReadBody then lends no memory and the write observer
    // hashes nothing.
    const auto startHashing = [&] {
        return algorithms.empty()
                   ? nullptr
                   : std::make_unique<StreamingHasher>(algorithms, StreamingHasher::FilePrefix{path, data->offset});
    };
    std::string error;
    const Velmora::Platform::FileDescriptor folder =
        DownloadFolder::Open(path.has_parent_path() ? path.parent_path() : ".", false, &error);
    if (!folder.Valid())
    {
        Log()->buildLog("download", eLogError, "Cannot write ", path.string(), ": ", error);
        mState = kDownloadFailed;
        return Ending::kFinal;
    }
    std::unique_ptr<StreamingHasher> hasher = startHashing();
    AppendingFile output(folder.Get(), path.filename().string());
    if (output.bad())
    {
        Log()->buildLog("download", eLogError, "Cannot write ", path.string(), ": ", output.ErrorText());
        mState = kDownloadFailed;
        return Ending::kFinal;
    }
    // The observer captures the unique_ptr by reference, so after the hasher is replaced at byte 0
    // it feeds the new one.
    output.ObserveWrites([&hasher](const char* bytes, std::size_t size) {
        if (hasher)
            hasher->Add(bytes, size);
    });
    mClient.StartingAt(data->offset).Expecting(data->size).Setup(url);
    // Read after Setup, so a length the client reports takes precedence over data->size.
    mExpectedSize = ExpectedSize(*data);
    bool retry = false;
    int ending = kDownloading;
    if (mClient.HasSetupSucceeded())
    {
        if (data->offset > 0 && mClient.GetStartOffset() == 0)
        {
            // The server sends the whole file (it ignored the range, or the file changed
            // since the part on disk): write it from byte 0.
            Log()->buildLog("download", eLogWarning, "Range ignored by the server for ", WithoutPassword(data->url),
                            ", downloading ", path, " from the start");
            data->offset = 0;
            hasher = startHashing(); // the old hasher stops reading the file before it is emptied
            output.Truncate();
            mExpectedSize = ExpectedSize(*data);
            mProgress = 0.0;
        }
        else
        {
            // On a resumed transfer, progress is taken from the client from the start instead of
            // being left at the value computed from the offset.
            mProgress = mClient.GetProgress();
        }
        ending = ReadBody(output, hasher.get(), path, retry);
    }
    else if (mClient.GetResult() == kConnectionFailed)
    {
        Log()->buildLog("download", eLogWarning, "Download of ", path, ": no connection to ",
                        WithoutPassword(data->url));
        // A refused connection is handled like a cut. retry makes this call return kEarly before
        // kStopped could be stored in mState.
        retry = true;
        ending = kStopped;
    }
    else if (mClient.GetStatus() == 416 && data->offset > 0)
    {
        // The file on disk is longer than the resource: it is not a part of it.
        Log()->buildLog("download", eLogWarning, "Download of ", path, ": the server has no bytes past the ",
                        data->offset, " on disk");
        // Returning kSplicedFileFailed lets HttpDownload delete the file and fetch it again from
        // byte 0.
        output.Close();
        return Ending::kSplicedFileFailed;
    }
    else
    {
        Log()->buildLog("download", eLogError, "Download of ", path, " failed: ",
                        mClient.GetStatus() != 0 ? "the server answered status " + std::to_string(mClient.GetStatus())
                                                 : std::string("no answer to download"));
        // Any other answer, such as a 404 or a 416 on a fresh file, fails the job without a retry.
        ending = kDownloadFailed;
    }
    output.Close();
    if (retry)
        return Ending::kEarly;
    // kStopped and kDownloadFailed from ReadBody end the job here, before any check runs.
    if (ending != kDownloading)
    {
        mState = ending;
        return Ending::kFinal;
    }
    // With no hasher, the computed list is empty and each expected digest is compared against that
    // empty list.
    const int verdict = CheckDownload(*data, path, expected, hasher ? hasher->Finish() : std::vector<ComputedDigest>());
    // Said only of a file that passed its checks; a failed one has its reason logged.
    if (verdict == kCompleted)
        Log()->buildLog("download", eLogInfo, "Download complete (", path, ")");
    // Only a resumed file gets a second chance; a file fetched from byte 0 that fails is final.
    if (verdict == kDownloadFailed && data->offset > 0)
        return Ending::kSplicedFileFailed; // the caller decides whether the job goes on
    mState = verdict;
    return Ending::kFinal;
}

int DownloaderBackgrounder::ReadBody(AppendingFile& output, StreamingHasher* hasher,
                                     const boost::filesystem::path& path, bool& retry)
{
    using Clock = std::chrono::steady_clock;
    // Bytes are counted from windowStart, and the count restarts after each window of floorWindow.
    auto windowStart = Clock::now();
    std::int64_t windowBytes = 0;
    bool emptyRead = false;
    for (;;)
    {
        // Received where the hasher takes it, the block reaches the digests without a copy
        // once the file has it.
        if (hasher != nullptr)
        {
            const StreamingHasher::Room room = hasher->Lend();
            mClient.ReceiveNextInto(room.data, room.size);
        }
        // Stops at the end of the body; the client's result after the loop tells whether that end
        // was complete, failed or cut.
        if (!mClient.HasBytesToRead())
            break;
        // Checked once the next block is in hand: a stop requested while it was on its
        // way keeps it out of the file.
        if (!mStopRequests.IsEmpty())
        {
            mStopRequests.TryPop();
            Log()->buildLog("download", eLogInfo, "Download of ", path, " stopped at ", mPosition, " bytes");
            return kStopped;
        }
        const std::int64_t count = mClient.Read(output);
        // A read that brings nothing is handled like a cut and retried below.
        if (count == 0)
        {
            emptyRead = true;
            break;
        }
        if (output.bad())
        {
            // The rest of the body has nowhere to go.
            Log()->buildLog("download", eLogError, "Writing ", path.string(), " failed: ", output.ErrorText());
            // The client is cancelled because the rest of the body will not be read.
            mClient.Cancel();
            return kDownloadFailed;
        }
        mProgress = mClient.GetProgress();
        mPosition = mClient.GetPosition();
        windowBytes += count;
        // Default example: once 30 s have passed, fewer than 30000 bytes since windowStart cancel
        // the transfer as an early end. A floorWindow of 0 turns the check off. The check only
        // runs after a read has returned.
        if (mPatience.floorWindow.count() > 0 && Clock::now() - windowStart >= mPatience.floorWindow)
        {
            if (windowBytes < mPatience.floorBytes)
            {
                Log()->buildLog("download", eLogWarning, "Download of ", path, " slower than ", mPatience.floorBytes,
                                " bytes in ", mPatience.floorWindow.count(), " ms: taken as interrupted");
                mClient.Cancel();
                retry = true;
                return kStopped;
            }
            windowStart = Clock::now();
            windowBytes = 0;
        }
    }
    // kFailed from the client is final; an empty read or kInterrupted is sent back for a retry.
    if (mClient.GetResult() == kFailed)
    {
        Log()->buildLog("download", eLogError, "Download of ", path, " failed at ", mClient.GetPosition(), " bytes");
        return kDownloadFailed;
    }
    if (emptyRead || mClient.GetResult() == kInterrupted)
    {
        // Cut short, or a read that brought nothing: the rest can be asked for again.
        Log()->buildLog("download", eLogWarning, "Download of ", path, " interrupted at ", mClient.GetPosition(),
                        " bytes");
        retry = true;
        return kStopped;
    }
    // kDownloading tells Transfer that the body ended normally and the checks are due.
    return kDownloading;
}

std::int64_t DownloaderBackgrounder::ExpectedSize(const Data& data) const
{
    const std::int64_t announced = mClient.GetTotalLenght();
    // A negative length from the client falls back to the caller's size: for example -1 gives
    // data.size, while 0 is kept as announced.
    return announced < 0 ? data.size : announced;
}

bool DownloaderBackgrounder::HasRoomFor(const Data& data, const boost::filesystem::path& path)
{
    // Nothing left to fetch, or an unknown size of 0, needs no room check.
    if (data.size <= data.offset)
        return true;
    const boost::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    struct statvfs disk = {};
    if (::statvfs(folder.c_str(), &disk) != 0)
        return true; // the first write will tell
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000 bytes.
    const auto available = static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
    // Only the remainder is needed: size 1000 with 250 bytes on disk needs 750.
    const std::int64_t needed = data.size - data.offset;
    if (available >= needed)
        return true;
    Log()->buildLog("download", eLogError, "Not enough free space for ", path.string(), ": ", needed,
                    " bytes to download, ", available, " available in ", folder.string());
    return false;
}

void DownloaderBackgrounder::FtpDownload(std::shared_ptr<Data> data)
{
    Log()->buildLog("download", eLogError, "Cannot download ", WithoutPassword(data->url), ": ftp is not supported");
    // Fails at once, without taking mDownloadMutex.
    mState = kDownloadFailed;
}

std::string DownloaderBackgrounder::CreatePath(std::shared_ptr<Data> data)
{
    // Parsed to refuse an invalid URL; requested as written, since a signed link's
    // signature covers its text.
    Poco::URI uri(data->url);
    if (!uri.getScheme().empty())
        return data->url;
    // Without a scheme, Poco rebuilds the URL with kDefaultScheme.
    uri.setScheme(kDefaultScheme);
    return uri.toString();
}

int DownloaderBackgrounder::CheckDownload(const Data& data, const boost::filesystem::path& path,
                                          const std::vector<ExpectedDigest>& expected,
                                          const std::vector<ComputedDigest>& computed)
{
    int result = kCompleted;
    // A size below 1 is logged but does not fail the download; only the digests then decide.
    if (mExpectedSize < 1)
    {
        Log()->buildLog("download", eLogError, "Invalid expected size for ", data.file, " (", mExpectedSize, ")");
    }
    else
    {
        // Example: 999 bytes on disk against an expected 1000 fail the size check.
        mPosition = static_cast<std::int64_t>(Check::ComputeSize(path));
        if (mPosition != mExpectedSize)
        {
            Log()->buildLog("download", eLogError, "The size of ", path.string(), " is ", mPosition, " while ",
                            mExpectedSize, " is expected");
            result = kDownloadFailed;
        }
    }

    // Cleared here, so a file that reaches the checks and fails them leaves no digests to read.
    mDigests.clear();
    // Only a resource-list digest counts for this warning, so a file with only a signed SHA-256
    // still logs it.
    const bool listed = std::any_of(expected.begin(), expected.end(), [](const ExpectedDigest& digest) {
        return digest.source == ExpectedDigest::Source::kResourceList;
    });
    if (!listed)
        Log()->buildLog("download", eLogWarning, "No expected checksum for ", path.string(),
                        ". Can't verify download.");
    for (const ExpectedDigest& digest : expected)
        result = CheckDigest(digest, ValueOf(computed, digest.algorithm), path, result);
    if (result == kCompleted)
        mDigests = computed;
    return result;
}

int DownloaderBackgrounder::CheckDigest(const ExpectedDigest& expected, const std::string& computed,
                                        const boost::filesystem::path& path, int result)
{
    // A resource-list digest is compared even after an earlier failure. A mismatch gives
    // kDownloadFailed, and a match keeps the verdict passed in.
    if (expected.source == ExpectedDigest::Source::kResourceList)
    {
        Log()->buildLog("download", eLogDebug, "Checksum : '", computed, "'. Expected: '", expected.value, "'");
        if (computed == expected.value)
            return result;
        Log()->buildLog("download", eLogError, "Bad checksum for ", path.string());
        return kDownloadFailed;
    }
    // Other digests are compared only on a file that has passed so far and only when a value is
    // expected; an empty expected value accepts the file.
    if (result != kCompleted || expected.value.empty() || computed == expected.value)
        return result;
    Log()->buildLog("download", eLogError, "Refusing ", path.string(), ": its ", Digest::Name(expected.algorithm),
                    " is '", computed, "' while the signed release has '", expected.value, "'; the file is removed");
    // Errors from the removal are ignored, since the verdict is kDownloadFailed either way.
    boost::system::error_code ignored;
    boost::filesystem::remove(path, ignored);
    return kDownloadFailed;
}
} // namespace Velmora::UpdateManager
