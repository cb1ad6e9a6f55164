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
    : prefixFile(std::move(prefix.file)),
      prefixLength(prefix.length),
      prefixDone(prefix.length <= 0)
{
    for (const Digest::Algorithm algorithm : algorithms)
        digests.emplace_back(algorithm);
    for (std::size_t i = 0; i < kBufferCount; ++i)
        freeBuffers.push_back(std::make_unique<Buffer>());
    thread = std::thread([this] { Run(); });
}

StreamingHasher::~StreamingHasher()
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        abandoned = true;
    }
    changed.notify_all();
    thread.join();
}

void StreamingHasher::Add(const char* data, std::size_t size)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!prefixDone)
        {
            prefixLength += static_cast<std::int64_t>(size);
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
            std::lock_guard<std::mutex> lock(mutex);
            filledBuffers.push_back(std::move(buffer));
        }
        changed.notify_all();
    }
}

std::unique_ptr<StreamingHasher::Buffer> StreamingHasher::TakeFreeBuffer()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !freeBuffers.empty(); });
    std::unique_ptr<Buffer> buffer = std::move(freeBuffers.back());
    freeBuffers.pop_back();
    return buffer;
}

std::vector<std::string> StreamingHasher::Finish()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        finishing = true;
    }
    changed.notify_all();
    thread.join();
    if (!prefixRead)
        return {};
    std::vector<std::string> hex;
    for (Digest& digest : digests)
        hex.push_back(digest.HexDigest());
    return hex;
}

void StreamingHasher::Run()
{
    if (!prefixDone)
    {
        // A buffer of its own: the producer may hold every shared one meanwhile.
        Buffer buffer;
        prefixRead = HashPrefix(buffer);
        std::lock_guard<std::mutex> lock(mutex);
        prefixDone = true;
    }
    for (;;)
    {
        std::unique_ptr<Buffer> buffer;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return abandoned || finishing || !filledBuffers.empty(); });
            if (abandoned || filledBuffers.empty())
                return;
            buffer = std::move(filledBuffers.front());
            filledBuffers.pop_front();
        }
        // After a prefix that could not be read the digests are worthless: the buffers
        // still go round so that the producer never waits for nothing.
        if (prefixRead)
            Hash(buffer->bytes.get(), buffer->size);
        {
            std::lock_guard<std::mutex> lock(mutex);
            freeBuffers.push_back(std::move(buffer));
        }
        changed.notify_all();
    }
}

bool StreamingHasher::HashPrefix(Buffer& buffer)
{
    // The same files as the download writes: regular files, links not followed.
    const Descriptor file{::open(prefixFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat status {};
    if (file.value < 0 || ::fstat(file.value, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    std::int64_t hashed = 0;
    for (;;)
    {
        std::size_t wanted = 0;
        {
            // Caught up: from here on the bytes come through the buffers.
            std::lock_guard<std::mutex> lock(mutex);
            if (hashed >= prefixLength)
            {
                prefixDone = true;
                return true;
            }
            wanted = static_cast<std::size_t>(std::min<std::int64_t>(prefixLength - hashed, kBufferSize));
        }
        if (abandoned)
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
    for (Digest& digest : digests)
        digest.Update(data, size);
}
} // namespace Velmora::UpdateManager
