#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

class CLogFile;

// Per-thread lock-free ring buffers and the writer thread that drains them every 200 ms
// (the drain interval): one set of rings for standard output, one for the log file when
// there is one. Stopping the writer ends its wait: it drains once more and ends at once.
class CLogBuffers
{
public:
    static constexpr int kSlotCount = 20;
    static constexpr int64_t kSlotSize = 10000;

    CLogBuffers();
    ~CLogBuffers();
    CLogBuffers(const CLogBuffers&) = delete;
    CLogBuffers& operator=(const CLogBuffers&) = delete;

    // Buffers a line for standard output.
    void WriteDataInBuffer(const char* text, int length);
    // Buffers a line for the log file; dropped while there is no file.
    void WriteDataInFileBuffer(const char* text, int length);
    // Writes line and its newline to standard output in one write, so that what the
    // writer thread prints never lands inside it.
    static void PrintLine(const std::string& line);
    void StartWorkingThread();
    void StopWorkingThread();
    // For tests: the drain interval of every writer thread started afterwards.
    static void SetDrainInterval(std::chrono::milliseconds interval);

    // From now on, what the writer thread drains for the file goes to file (null: nowhere).
    void SetFile(std::unique_ptr<CLogFile> file);
    // Writes what is buffered for the file now, from any thread: before the process
    // image is replaced, for instance.
    void FlushFile();
    bool HasFile() const { return mHasFile.load(std::memory_order_acquire); }

private:
    struct Slot
    {
        std::atomic<pthread_t> owner{0};
        std::atomic<bool> inUse{false};
        std::atomic<int64_t> readPosition{0};
        std::atomic<int64_t> writePosition{0};
    };

    // Where a set of rings puts its text.
    using Sink = std::function<void(const char* text, std::size_t length)>;

    // One ring per writing thread, and the staging area the writer thread drains them into.
    class Rings
    {
    public:
        Rings();
        // Buffers a line; what cannot be buffered safely is also written straight to sink.
        void Write(const char* text, int length, const Sink& sink);
        void Drain(const Sink& sink);

    private:
        Slot* FindSlotOfThisThread();
        char* SlotArea(int index) const { return mPool.get() + index * kSlotSize; }
        char* StagingArea() const { return mPool.get() + kSlotCount * kSlotSize; }

        std::unique_ptr<char[]> mPool;
        std::array<Slot, kSlotCount> mSlots;
    };

    void PrintToConsole(const char* text, std::size_t length);
    void PrintToFile(const char* text, std::size_t length);
    void WriterLoop();

    std::string mModulePath;
    std::mutex mMutex;
    // Guards mStopRequested for the writer's wait, which mStopped ends.
    std::mutex mStopMutex;
    std::condition_variable mStopped;
    bool mStopRequested = true;
    std::future<void> mWriter;
    // Mirrors mWriter.valid() so that the logging path can test it without the lock.
    std::atomic<bool> mWriterRunning{false};
    Rings mConsoleRings;
    Rings mFileRings;
    // Held while the file is written or replaced, and while its rings are drained.
    std::mutex mFileMutex;
    std::unique_ptr<CLogFile> mFile;
    std::atomic<bool> mHasFile{false};
    const Sink mConsoleSink;
    const Sink mFileSink;
};
