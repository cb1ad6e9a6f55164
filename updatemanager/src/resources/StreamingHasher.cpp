#include "updatemanager/src/resources/StreamingHasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace Velmora::UpdateManager
{
namespace
{
// Closes the descriptor when it goes out of scope.
struct Descriptor
{
    int value;
    ~Descriptor()
    {
        if (value >= 0)
            ::close(value);
    }
};
} // namespace

StreamingHasher::StreamingHasher(const std::vector<Digest::Algorithm>& algorithms, FilePrefix prefix)
    : mPrefixFile(std::move(prefix.file)), mPrefixLength(prefix.length), mPrefixDone(prefix.length <= 0)
{
    for (const Digest::Algorithm algorithm : algorithms)
        mDigests.emplace_back(algorithm);
    for (std::size_t i = 0; i < kBufferCount; ++i)
        mFreeBuffers.push_back(std::make_unique<Buffer>());
    mThread = std::thread([this] { Run(); });
}

StreamingHasher::~StreamingHasher()
{
    if (!mThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAbandoned = true;
    }
    mChanged.notify_all();
    mThread.join();
}

void StreamingHasher::Add(const char* data, std::size_t size)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mPrefixDone)
        {
            mPrefixLength += static_cast<std::int64_t>(size);
            return;
        }
    }
    while (size > 0)
    {
        std::unique_ptr<Buffer> buffer = TakeFreeBuffer();
        buffer->size = std::min(size, kBufferSize);
        std::memcpy(buffer->bytes.get(), data, buffer->size);
        data += buffer->size;
        size -= buffer->size;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFilledBuffers.push_back(std::move(buffer));
        }
        mChanged.notify_all();
    }
}

std::unique_ptr<StreamingHasher::Buffer> StreamingHasher::TakeFreeBuffer()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return !mFreeBuffers.empty(); });
    std::unique_ptr<Buffer> buffer = std::move(mFreeBuffers.back());
    mFreeBuffers.pop_back();
    return buffer;
}

std::vector<std::string> StreamingHasher::Finish()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFinishing = true;
    }
    mChanged.notify_all();
    mThread.join();
    if (!mPrefixRead)
        return {};
    std::vector<std::string> hex;
    for (Digest& digest : mDigests)
        hex.push_back(digest.HexDigest());
    return hex;
}

void StreamingHasher::Run()
{
    if (!mPrefixDone)
    {
        // A buffer of its own: the producer may hold every shared one meanwhile.
        Buffer buffer;
        mPrefixRead = HashPrefix(buffer);
        std::lock_guard<std::mutex> lock(mMutex);
        mPrefixDone = true;
    }
    for (;;)
    {
        std::unique_ptr<Buffer> buffer;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return mAbandoned || mFinishing || !mFilledBuffers.empty(); });
            if (mAbandoned || mFilledBuffers.empty())
                return;
            buffer = std::move(mFilledBuffers.front());
            mFilledBuffers.pop_front();
        }
        // After a prefix that could not be read the digests are worthless: the buffers
        // still go round so that the producer never waits for nothing.
        if (mPrefixRead)
            Hash(buffer->bytes.get(), buffer->size);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFreeBuffers.push_back(std::move(buffer));
        }
        mChanged.notify_all();
    }
}

bool StreamingHasher::HashPrefix(Buffer& buffer)
{
    // The same files as the download writes: regular files, links not followed.
    const Descriptor file{::open(mPrefixFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat status = {};
    if (file.value < 0 || ::fstat(file.value, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    std::int64_t hashed = 0;
    for (;;)
    {
        std::size_t wanted = 0;
        {
            // Caught up: from here on the bytes come through the buffers.
            std::lock_guard<std::mutex> lock(mMutex);
            if (hashed >= mPrefixLength)
            {
                mPrefixDone = true;
                return true;
            }
            wanted = static_cast<std::size_t>(std::min<std::int64_t>(mPrefixLength - hashed, kBufferSize));
        }
        if (mAbandoned)
            return false;
        const ssize_t count = ::read(file.value, buffer.bytes.get(), wanted);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        Hash(buffer.bytes.get(), static_cast<std::size_t>(count));
        hashed += count;
    }
}

void StreamingHasher::Hash(const char* data, std::size_t size)
{
    for (Digest& digest : mDigests)
        digest.Update(data, size);
}
} // namespace Velmora::UpdateManager
