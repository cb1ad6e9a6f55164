#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

// Per-thread lock-free ring buffers and the writer thread that drains them to
// standard output every 200 ms.
class CLogBuffers
{
public:
    static constexpr int kSlotCount = 20;
    static constexpr int64_t kSlotSize = 10000;

    CLogBuffers();
    ~CLogBuffers();
    CLogBuffers(const CLogBuffers&) = delete;
    CLogBuffers& operator=(const CLogBuffers&) = delete;

    void WriteDataInBuffer(const char* text, int length);
    // Writes line and its newline to standard output in one write, so that what the
    // writer thread prints never lands inside it.
    static void PrintLine(const std::string& line);
    void StartWorkingThread();
    void StopWorkingThread();

private:
    struct Slot
    {
        std::atomic<pthread_t> owner{0};
        std::atomic<bool> inUse{false};
        std::atomic<int64_t> readPosition{0};
        std::atomic<int64_t> writePosition{0};
    };

    Slot* FindSlotOfThisThread();
    char* SlotArea(int index) const { return mPool.get() + index * kSlotSize; }
    char* StagingArea() const { return mPool.get() + kSlotCount * kSlotSize; }
    void DrainSlots();
    void WriterLoop();

    std::string mModulePath;
    std::mutex mMutex;
    std::atomic<bool> mStopRequested{true};
    std::future<void> mWriter;
    // Mirrors mWriter.valid() so that the logging path can test it without the lock.
    std::atomic<bool> mWriterRunning{false};
    std::unique_ptr<char[]> mPool;
    std::array<Slot, kSlotCount> mSlots;
};
