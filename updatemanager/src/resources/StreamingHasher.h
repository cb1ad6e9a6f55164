#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "basictools/Digest.h"
#include "updatemanager/src/resources/DownloadDigests.h"

namespace Velmora::UpdateManager
{
// Computes digests of a stream of bytes, each digest on a thread of its own, so that
// hashing overlaps the work that produces the bytes and the digests overlap each other.
// Every digest is fed from the same bytes: a block goes back to the producer once every
// digest has taken it in.
//
// The stream may start with the first bytes of a file, read on a thread of its own and
// hashed while the producer gets going. Bytes added before that reading has caught up are
// taken from the file too, so they must be in it, appended in order, when Add is called:
// the producer never waits for the file to be read. Later bytes travel in a fixed number
// of buffers: Add waits while all of them are in flight, so memory stays the same whatever
// the length of the stream. Add fills a buffer before handing it over (Finish hands over
// the last one, partly filled): each hand-off wakes the hashing threads, so the fewer
// the cheaper. The producer may receive its bytes straight into the buffer being
// filled (Lend), which spares Add the copy.
//
// One producer thread calls Lend, Add and Finish. Destroying the hasher before Finish abandons
// the bytes not hashed yet and returns promptly (a file prefix is read block by block).
class StreamingHasher
{
public:
    struct FilePrefix
    {
        boost::filesystem::path file;
        std::int64_t length = 0;
    };

    static constexpr std::size_t kBufferSize = 1024 * 1024;
    static constexpr std::size_t kBufferCount = 4;

    // A prefix of length 0 is no prefix. The hashing threads are named "hash " followed by
    // the digest's name ("MD5", "SHA-256").
    StreamingHasher(const std::vector<Digest::Algorithm>& algorithms, FilePrefix prefix);
    ~StreamingHasher();

    StreamingHasher(const StreamingHasher&) = delete;
    StreamingHasher& operator=(const StreamingHasher&) = delete;

    // Room in memory, lent to the producer.
    struct Room
    {
        char* data = nullptr;
        std::size_t size = 0;
    };

    // The free room of the buffer being filled: bytes put there and then added, in order
    // from its start and before anything else is added, are taken without a copy. Empty
    // while the file prefix is being read (Add takes those bytes from the file). Waits, as
    // Add does, while every buffer is in flight.
    Room Lend();
    // Copies the bytes into the buffers, but those in the room Lend gave, which are
    // there already.
    void Add(const char* data, std::size_t size);

    // Waits until every byte is hashed. The digests, in the order of the algorithms; none
    // when the file prefix could not be read in full (the digests would describe other
    // bytes than the file's). Call once.
    std::vector<ComputedDigest> Finish();

private:
    struct Buffer
    {
        std::unique_ptr<char[]> bytes{new char[kBufferSize]};
        std::size_t size = 0;
        // Digests that have yet to take this block in.
        std::size_t pending = 0;
    };

    void Hash(std::size_t digest);
    void ReadPrefix();
    bool ReadPrefixBlocks();
    // Null once the hasher is abandoned.
    Buffer* TakeFreeBuffer();
    // Gives the producer a free buffer to fill when it has none; false once abandoned.
    bool HasBufferToFill();
    // Hands a filled buffer to every digest.
    void Publish(Buffer* buffer);
    void StopWaiting();

    std::vector<Digest> mDigests;
    const boost::filesystem::path mPrefixFile;
    std::atomic<bool> mPrefixRead{true};

    std::vector<std::unique_ptr<Buffer>> mBuffers;
    // The producer's buffer being filled by Add; null when none is.
    Buffer* mFilling = nullptr;

    // The blocks one digest has yet to take in, and what its thread waits on. Each thread
    // is woken only for what concerns it: a wake-up for nothing costs two context switches
    // and may take the processor from the thread that has work.
    struct Queue
    {
        std::deque<Buffer*> blocks;
        std::condition_variable changed;
    };

    // Wakes every hashing thread.
    void NotifyHashers();

    std::mutex mMutex;
    // What the producer (or the file prefix reader) waits on for a free buffer.
    std::condition_variable mBufferReturned;
    // Guarded by mMutex: the bytes to take from the file, whether the file is done with,
    // the buffers free for the producer, the blocks each digest has yet to take in.
    std::int64_t mPrefixLength;
    bool mPrefixDone;
    std::vector<Buffer*> mFreeBuffers;
    std::vector<Queue> mQueues;
    bool mFinishing = false;
    bool mAbandoned = false;

    std::thread mPrefixReader;
    std::vector<std::thread> mHashers;
};
} // namespace Velmora::UpdateManager
