#include "basictools/logger/CLogBuffers.h"

#include <chrono>
#include <cstring>
#include <iostream>

#include "basictools/logger/CLogFile.h"
#include "basictools/sharedobject.h"

CLogBuffers::CLogBuffers()
    : mModulePath(Velmora::GetDyLibFullPath()),
      mConsoleSink([this](const char* text, std::size_t length) { PrintToConsole(text, length); }),
      mFileSink([this](const char* text, std::size_t length) { PrintToFile(text, length); })
{
}

CLogBuffers::~CLogBuffers()
{
    StopWorkingThread();
}

CLogBuffers::Rings::Rings() : mPool(new char[kSlotCount * kSlotSize + kSlotSize + 1]())
{
}

CLogBuffers::Slot* CLogBuffers::Rings::FindSlotOfThisThread()
{
    const pthread_t self = pthread_self();
    for (Slot& slot : mSlots)
    {
        if (slot.inUse.load())
        {
            if (pthread_equal(slot.owner.load(), self))
                return &slot;
            continue;
        }
        bool expected = false;
        if (slot.inUse.compare_exchange_strong(expected, true))
        {
            slot.owner.store(self);
            return &slot;
        }
    }
    return nullptr;
}

void CLogBuffers::Rings::Write(const char* text, int length, const Sink& sink)
{
    Slot* slot = FindSlotOfThisThread();
    if (slot == nullptr)
    {
        const std::string warned = "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.\n" +
                                   std::string(text, length) + '\n';
        sink(warned.data(), warned.size());
        return;
    }

    const int64_t n = length;
    const int64_t w = slot->writePosition.load();
    const int64_t r = slot->readPosition.load();
    // Equal positions mean "empty", so a ring can hold one byte less than its size:
    // a line that would fill it exactly overruns the unread text as well.
    const int64_t unread = w >= r ? w - r : w + kSlotSize - r;
    if (unread + n >= kSlotSize)
    {
        const std::string warned =
            " [WRITE] Writing too fast, no time to read ! Msg: " + std::string(text, length) + '\n';
        sink(warned.data(), warned.size());
    }

    char* area = SlotArea(static_cast<int>(slot - mSlots.data()));
    if (w + n <= kSlotSize)
    {
        std::memcpy(area + w, text, n);
        slot->writePosition.store(w + n);
    }
    else
    {
        const int64_t head = kSlotSize - w;
        std::memcpy(area + w, text, head);
        std::memcpy(area, text + head, n - head);
        slot->writePosition.store(n - head);
    }
}

void CLogBuffers::Rings::Drain(const Sink& sink)
{
    char* staging = StagingArea();
    for (int index = 0; index < kSlotCount; ++index)
    {
        Slot& slot = mSlots[index];
        if (!slot.inUse.load())
            continue;
        const int64_t w = slot.writePosition.load();
        const int64_t r = slot.readPosition.load();
        if (w == r)
            continue;
        const char* area = SlotArea(index);
        int64_t staged = 0;
        if (w > r)
        {
            std::memcpy(staging, area + r, w - r);
            staged = w - r;
        }
        else
        {
            std::memcpy(staging, area + r, kSlotSize - r);
            std::memcpy(staging + (kSlotSize - r), area, w);
            staged = kSlotSize - r + w;
        }
        staging[staged] = '\0';
        slot.readPosition.store(w);
        sink(staging, static_cast<std::size_t>(staged));
    }
}

void CLogBuffers::WriteDataInBuffer(const char* text, int length)
{
    StartWorkingThread();
    mConsoleRings.Write(text, length, mConsoleSink);
}

void CLogBuffers::WriteDataInFileBuffer(const char* text, int length)
{
    if (!HasFile())
        return;
    StartWorkingThread();
    mFileRings.Write(text, length, mFileSink);
}

void CLogBuffers::PrintLine(const std::string& line)
{
    const std::string whole = line + '\n';
    std::cout.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    std::cout.flush();
}

void CLogBuffers::PrintToConsole(const char* text, std::size_t length)
{
    std::cout.write(text, static_cast<std::streamsize>(length));
    std::cout.flush();
}

void CLogBuffers::PrintToFile(const char* text, std::size_t length)
{
    std::lock_guard<std::mutex> lock(mFileMutex);
    if (mFile)
        mFile->Append(std::string(text, length));
}

void CLogBuffers::FlushFile()
{
    std::lock_guard<std::mutex> lock(mFileMutex);
    mFileRings.Drain([this](const char* text, std::size_t length) {
        if (mFile)
            mFile->Append(std::string(text, length));
    });
}

void CLogBuffers::SetFile(std::unique_ptr<CLogFile> file)
{
    std::lock_guard<std::mutex> lock(mFileMutex);
    mFile = std::move(file);
    mHasFile.store(mFile != nullptr, std::memory_order_release);
}

namespace
{
std::atomic<std::chrono::milliseconds::rep> gDrainInterval{200};
} // namespace

void CLogBuffers::SetDrainInterval(std::chrono::milliseconds interval)
{
    gDrainInterval = interval.count();
}

void CLogBuffers::WriterLoop()
{
    const std::chrono::milliseconds interval(gDrainInterval.load());
    bool stop = false;
    while (true)
    {
        mConsoleRings.Drain(mConsoleSink);
        FlushFile();
        if (stop)
            return;
        std::unique_lock<std::mutex> lock(mStopMutex);
        stop = mStopped.wait_for(lock, interval, [this] { return mStopRequested; });
    }
}

void CLogBuffers::StartWorkingThread()
{
    if (mWriterRunning.load(std::memory_order_acquire))
        return;
    PrintLine("LOG - START THREAD " + mModulePath);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mWriter.valid())
        return;
    {
        std::lock_guard<std::mutex> stopLock(mStopMutex);
        mStopRequested = false;
    }
    mWriter = std::async(std::launch::async, [this] { WriterLoop(); });
    mWriterRunning.store(true, std::memory_order_release);
}

void CLogBuffers::StopWorkingThread()
{
    if (!mWriterRunning.load(std::memory_order_acquire))
        return;
    PrintLine("LOG - STOP THREAD asked " + mModulePath);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mWriter.valid())
        {
            {
                std::lock_guard<std::mutex> stopLock(mStopMutex);
                mStopRequested = true;
            }
            mStopped.notify_all();
            mWriter.get();
        }
        mWriterRunning.store(false, std::memory_order_release);
    }
    PrintLine("LOG FLUSH DONE " + mModulePath);
}
