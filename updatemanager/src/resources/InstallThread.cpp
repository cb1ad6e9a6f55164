#include "updatemanager/src/resources/InstallThread.h"

#include <chrono>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/Installer.h"

namespace Velmora::UpdateManager
{
namespace
{
constexpr auto kPollInterval = std::chrono::milliseconds(500);
} // namespace

InstallThread::InstallThread() : mStop(false)
{
    mWorker = std::thread(&InstallThread::Run, this);
}

InstallThread::~InstallThread()
{
    // A failure to join escapes the destructor and terminates the process.
    ExitAndJoin();
}

void InstallThread::ScheduleInstall(Installer* installer)
{
    if (installer)
        mInput.push(installer);
}

bool InstallThread::HasOutputCommand()
{
    return mOutput.read_available() > 0;
}

Installer* InstallThread::PopOutputCommand()
{
    Installer* installer = nullptr;
    if (!mOutput.pop(installer))
        return nullptr;
    return installer;
}

void InstallThread::ExitAndJoin()
{
    mStop.exchange(true);
    if (mWorker.joinable())
        mWorker.join();
}

void InstallThread::Run()
{
    Log()->buildLog("install", eLogInfo, "Start install thread");
    // A stop request ends the loop only once the queue is empty: records queued
    // before it still run, even when it comes before the first pass.
    for (;;)
    {
        Installer* installer = nullptr;
        if (!mInput.pop(installer))
        {
            std::this_thread::sleep_for(kPollInterval);
            // A record queued during the sleep, before the stop request, still runs.
            if (mStop.load() && mInput.read_available() == 0)
                return;
            continue;
        }
        if (!installer)
            continue;
        installer->Run();
        mOutput.push(installer);
    }
}

void Installer::StartInstall()
{
    CSingleton<InstallThread>::getInstance()->ScheduleInstall(this);
}

void Installer::ExitInstall()
{
    CSingleton<InstallThread>::getInstance()->ExitAndJoin();
}
} // namespace Velmora::UpdateManager
