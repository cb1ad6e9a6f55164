/*
 * Runs one hashing thread per digest, plus a reader thread when a file prefix is given, around a
 * pool of kBufferCount buffers shared under mMutex. The producer fills a buffer through Add or
 * Lend, and Publish queues it on every digest's queue with a pending count. The last hashing
 * thread to take a block in returns it to the free list and wakes whoever waits in TakeFreeBuffer.
 * Until the prefix is read, Add only lengthens the prefix and the reader publishes file blocks
 * instead. Finish drains the queues and joins the threads, while the destructor sets mAbandoned so
 * every wait returns at once.
 */
#include "updatemanager/src/resources/StreamingHasher.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace Velmora::UpdateManager
{
namespace
{
// Closes the descriptor when it goes out of scope.
struct Descriptor
{
    // Negative when open failed, in which case there is nothing to close.
    int value;
    ~Descriptor()
    {
        if (value >= 0)
            ::close(value);
    }
};
} // namespace

// The buffers and mQueues, one queue per algorithm, are complete before any thread starts, since
// the prefix reader takes buffers from mFreeBuffers at once.
StreamingHasher::StreamingHasher(const std::vector<Digest::Algorithm>& algorithms, FilePrefix prefix)
    : mPrefixFile(std::move(prefix.file)),
      mPrefixLength(prefix.length),
      mPrefixDone(prefix.length <= 0),
      mQueues(algorithms.size())
{
    for (const Digest::Algorithm algorithm : algorithms)
        mDigests.emplace_back(algorithm);
    for (std::size_t i = 0; i < kBufferCount; ++i)
    {
        mBuffers.push_back(std::make_unique<Buffer>());
        mFreeBuffers.push_back(mBuffers.back().get());
    }
    if (!mPrefixDone)
        mPrefixReader = std::thread([this] { ReadPrefix(); });
    for (std::size_t digest = 0; digest < mDigests.size(); ++digest)
    {
        mHashers.emplace_back([this, digest] { Hash(digest); });
        pthread_setname_np(mHashers.back().native_handle(),
                           (std::string("hash ") + Digest::Name(algorithms[digest])).c_str());
    }
}

StreamingHasher::~StreamingHasher()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAbandoned = true;
    }
    mBufferReturned.notify_all();
    NotifyHashers();
    // The reader stops at its next TakeFreeBuffer and the hashers at their next wake-up, so each
    // join waits for at most one block of reading or hashing.
    StopWaiting();
}

void StreamingHasher::StopWaiting()
{
    if (mPrefixReader.joinable())
        mPrefixReader.join();
    for (std::thread& hasher : mHashers)
        if (hasher.joinable())
            hasher.join();
}

void StreamingHasher::Add(const char* data, std::size_t size)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mPrefixDone)
        {
            // Before the reader catches up, these bytes are read from the file instead: with a 3
            // MiB prefix and 512 KiB added here, the reader publishes blocks of 1, 1, 1 and 0.5
            // MiB.
            mPrefixLength += static_cast<std::int64_t>(size);
            return;
        }
    }
    while (size > 0)
    {
        // False only once abandoned: the rest of the bytes are dropped.
        if (!HasBufferToFill())
            return;
        const std::size_t count = std::min(size, kBufferSize - mFilling->size);
        char* const end = mFilling->bytes.get() + mFilling->size;
        // Pointer equality is the only sign of lent room: bytes added from exactly the buffer's
        // end are counted, not copied.
        if (data != end) // else received into the room lent
            std::memcpy(end, data, count);
        mFilling->size += count;
        data += count;
        size -= count;
        // A full buffer is handed over at once; mFilling goes null so the next pass takes a fresh
        // buffer, waiting if all four are in flight.
        if (mFilling->size == kBufferSize)
            Publish(std::exchange(mFilling, nullptr));
    }
}

StreamingHasher::Room StreamingHasher::Lend()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mPrefixDone)
            return {};
    }
    if (!HasBufferToFill())
        return {};
    return {mFilling->bytes.get() + mFilling->size, kBufferSize - mFilling->size};
}

bool StreamingHasher::HasBufferToFill()
{
    if (mFilling == nullptr)
    {
        mFilling = TakeFreeBuffer();
        if (mFilling == nullptr)
            return false;
        // A buffer from the free list still holds its old size.
        mFilling->size = 0;
    }
    return true;
}

StreamingHasher::Buffer* StreamingHasher::TakeFreeBuffer()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mBufferReturned.wait(lock, [this] { return mAbandoned || !mFreeBuffers.empty(); });
    if (mAbandoned)
        return nullptr;
    Buffer* buffer = mFreeBuffers.back();
    mFreeBuffers.pop_back();
    return buffer;
}

void StreamingHasher::Publish(Buffer* buffer)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        buffer->pending = mQueues.size();
        // With no digests nothing would ever return the buffer, so it goes straight back to the
        // free list.
        if (buffer->pending == 0)
            mFreeBuffers.push_back(buffer);
        for (Queue& queue : mQueues)
            queue.blocks.push_back(buffer);
    }
    NotifyHashers();
}

void StreamingHasher::NotifyHashers()
{
    for (Queue& queue : mQueues)
        queue.changed.notify_one();
}

std::vector<ComputedDigest> StreamingHasher::Finish()
{
    // The partly filled last buffer is handed over before the hashers are told to finish.
    if (mFilling != nullptr)
        Publish(std::exchange(mFilling, nullptr));
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFinishing = true;
    }
    NotifyHashers();
    StopWaiting();
    if (!mPrefixRead)
        return {};
    std::vector<ComputedDigest> computed;
    for (Digest& digest : mDigests)
        computed.push_back({digest.GetAlgorithm(), digest.HexDigest()});
    return computed;
}

void StreamingHasher::Hash(std::size_t digest)
{
    Queue& queue = mQueues[digest];
    for (;;)
    {
        Buffer* buffer = nullptr;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // Queued blocks win over finishing: a hasher leaves only when abandoned, or when its
            // queue is empty once Finish has been called and the prefix is done, so every
            // published block is taken in.
            queue.changed.wait(lock,
                               [&] { return mAbandoned || !queue.blocks.empty() || (mFinishing && mPrefixDone); });
            if (mAbandoned || queue.blocks.empty())
                return;
            buffer = queue.blocks.front();
            queue.blocks.pop_front();
        }
        // After a prefix that could not be read the digests are worthless: the buffers
        // still go round so that the producer never waits for nothing.
        if (mPrefixRead)
            mDigests[digest].Update(buffer->bytes.get(), buffer->size);
        bool freed = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The last digest to take a block in returns it to the producer.
            if (--buffer->pending == 0)
            {
                mFreeBuffers.push_back(buffer);
                freed = true;
            }
        }
        if (freed)
            mBufferReturned.notify_all();
    }
}

void StreamingHasher::ReadPrefix()
{
    // A failed read still ends the prefix, so Add switches to buffers and Finish is not held up;
    // mPrefixRead makes Finish return no digests.
    if (!ReadPrefixBlocks())
        mPrefixRead = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPrefixDone = true;
    }
    NotifyHashers();
}

bool StreamingHasher::ReadPrefixBlocks()
{
    // The same files as the download writes: regular files, links not followed.
    const Descriptor file{::open(mPrefixFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat status = {};
    // O_NONBLOCK keeps open from hanging on a FIFO, which the S_ISREG check then refuses;
    // O_NOFOLLOW makes open fail on a symbolic link.
    if (file.value < 0 || ::fstat(file.value, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    std::int64_t read = 0;
    for (;;)
    {
        std::size_t wanted = 0;
        {
            // Caught up: from here on the bytes come through Add, after the file's blocks.
            std::lock_guard<std::mutex> lock(mMutex);
            if (read >= mPrefixLength)
            {
                mPrefixDone = true;
                return true;
            }
            wanted = static_cast<std::size_t>(std::min<std::int64_t>(mPrefixLength - read, kBufferSize));
        }
        // The producer takes no buffer before the prefix is done: every buffer is the reader's.
        Buffer* buffer = TakeFreeBuffer();
        if (buffer == nullptr)
            return false;
        ssize_t count = 0;
        do
            count = ::read(file.value, buffer->bytes.get(), wanted);
        while (count < 0 && errno == EINTR);
        // Zero means the file ended before mPrefixLength bytes; either way the buffer goes back
        // free and the prefix counts as unread.
        if (count <= 0)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFreeBuffers.push_back(buffer);
            return false;
        }
        buffer->size = static_cast<std::size_t>(count);
        read += count;
        Publish(buffer);
    }
}
} // namespace Velmora::UpdateManager
