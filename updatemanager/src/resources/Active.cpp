/*
 * Runs a named worker thread that takes jobs from a shared queue and runs each in turn until a
 * stop job sets its done flag.
 */
#include "updatemanager/src/resources/Active.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Log.h"

namespace Velmora::UpdateManager
{
std::unique_ptr<ActiveDownloader> ActiveDownloader::createActive(const std::string& name)
{
    std::unique_ptr<ActiveDownloader> active(new ActiveDownloader(name));
    // The worker gets a raw pointer, valid until the destructor joins the thread.
    active->mThread = std::thread(&ActiveDownloader::Run, active.get());
    return active;
}

ActiveDownloader::ActiveDownloader(const std::string& name) : mName(name)
{
}

ActiveDownloader::~ActiveDownloader()
{
    // createActive drops the object unstarted when the thread cannot be created.
    if (!mThread.joinable())
        return;
    // The stop job waits behind every queued job, and since it runs on the worker itself, mDone is
    // only read and written by that thread.
    Send([this] { DoDone(); });
    mThread.join();
}

void ActiveDownloader::Send(Job job)
{
    mQueue.Push(std::move(job));
}

void ActiveDownloader::Run()
{
    Log()->buildLog("download", eLogDebug, "ActiveDownloader Start Thread", mName);
    while (!mDone)
    {
        Job job;
        mQueue.WaitAndPop(job);
        if (job)
            job();
    }
    Log()->buildLog("download", eLogDebug, "ActiveDownloader Exit Thread", mName);
}

void ActiveDownloader::DoDone()
{
    mDone = true;
}
} // namespace Velmora::UpdateManager
