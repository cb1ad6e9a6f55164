#include "updatemanager/src/resources/Active.h"

#include "basictools/logger/CLog.h"

namespace Velmora::UpdateManager
{
std::unique_ptr<ActiveDownloader> ActiveDownloader::createActive(const std::string& name)
{
    std::unique_ptr<ActiveDownloader> active(new ActiveDownloader(name));
    active->thread = std::thread(&ActiveDownloader::Run, active.get());
    return active;
}

ActiveDownloader::ActiveDownloader(const std::string& name) : name(name) {}

ActiveDownloader::~ActiveDownloader()
{
    // createActive drops the object unstarted when the thread cannot be created.
    if (!thread.joinable())
        return;
    Send([this] { DoDone(); });
    thread.join();
}

void ActiveDownloader::Send(Job job)
{
    queue.Push(std::move(job));
}

void ActiveDownloader::Run()
{
    CSingleton<CLog>::getInstance()->buildLog("download", eLogDebug, "ActiveDownloader Start Thread", name);
    while (!done)
    {
        Job job;
        queue.WaitAndPop(job);
        if (job)
            job();
    }
    CSingleton<CLog>::getInstance()->buildLog("download", eLogDebug, "ActiveDownloader Exit Thread", name);
}

void ActiveDownloader::DoDone()
{
    done = true;
}
} // namespace Velmora::UpdateManager
