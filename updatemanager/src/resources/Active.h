#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "updatemanager/src/resources/SharedQueue.h"

namespace Velmora::UpdateManager
{
// A worker thread that runs the jobs sent to it one at a time, in the order sent.
// Destroying it runs every job already queued, then ends and joins the thread.
class ActiveDownloader
{
public:
    using Job = std::function<void()>;

    // Starts the worker; when the thread cannot be created, the thread library's
    // std::system_error reaches the caller and nothing is left behind.
    static std::unique_ptr<ActiveDownloader> createActive(const std::string& name);

    virtual ~ActiveDownloader();

    ActiveDownloader(const ActiveDownloader&) = delete;
    ActiveDownloader& operator=(const ActiveDownloader&) = delete;

    void Send(Job job);

private:
    explicit ActiveDownloader(const std::string& name);

    void Run();
    void DoDone();

    std::string mName;
    SharedQueue<Job> mQueue;
    std::thread mThread;
    bool mDone = false;
};
} // namespace Velmora::UpdateManager
