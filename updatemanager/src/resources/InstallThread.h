#pragma once

#include <cstddef>
#include <thread>

#include <boost/atomic.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include "basictools/CSingleton.h"

namespace Velmora::UpdateManager
{
class Installer;

// The one worker that runs queued installer records one after the other and
// hands each finished record back. The manager's thread is the only producer of
// the input queue and the only consumer of the output queue; the worker is the
// other end of both. The queues do not own the records.
class InstallThread : public CSingleton<InstallThread>
{
public:
    static constexpr std::size_t kQueueCapacity = 32;
    using InstallerQueue = boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>>;

    InstallThread();
    ~InstallThread() override;

    InstallThread(const InstallThread&) = delete;
    InstallThread& operator=(const InstallThread&) = delete;

    // Queues a record; a null pointer is ignored, and a record that finds the
    // queue full is dropped without a report.
    void ScheduleInstall(Installer* installer);
    bool HasOutputCommand();
    // The oldest finished record, or null when none is waiting.
    Installer* PopOutputCommand();
    // Asks the worker to stop once its queue is empty, and waits for it.
    void ExitAndJoin();

private:
    void Run();

    std::thread mWorker;
    boost::atomic<bool> mStop;
    InstallerQueue mInput;
    InstallerQueue mOutput;
};
} // namespace Velmora::UpdateManager
