#include "updatemanager/src/updater/UpdaterApp.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/CLogFile.h"
#include "basictools/program/ProgramConventions.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/updater/InstalledProduct.h"
#include "updatemanager/src/updater/RunLog.h"
#include "updatemanager/src/updater/UpdaterCommandLine.h"
#include "updatemanager/src/updater/WindowSystem.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace Velmora::Updater
{
namespace
{
// Stops the log engine's writer and prints its closing lines, as every exit without a relaunch does.
void ShutDownLog()
{
    CSingleton<CLog>::getInstance();
    CSingleton<CLog>::DestroyInstance();
}

// The usage, and where the log file of a run is.
void PrintUsageAndLogFile(std::ostream& out)
{
    UpdaterCommandLine::PrintUsage(out);
    out << "Log file: " << UserLogFilePath().string() << std::endl;
}
} // namespace

bool JUCEUpdaterApplication::sShouldRelaunch = false;
bool JUCEUpdaterApplication::sUpdateFailed = false;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchCommandLine;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchArguments;

JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    // The look and feel goes first; the window was already deleted at shutdown.
    mLookAndFeel.reset();
    mWindow.reset();
}

const juce::String JUCEUpdaterApplication::getApplicationName()
{
    return "Updater";
}

const juce::String JUCEUpdaterApplication::getApplicationVersion()
{
    return ProgramConventions::Version();
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    const UpdaterCommandLine commandLine = UpdaterCommandLine::Parse(getCommandLineParameterArray());
    sRelaunchCommandLine = commandLine.relaunchCommandLine;
    sRelaunchArguments = commandLine.relaunchArguments;
    if (!commandLine.HasProductSku())
    {
        PrintUsageAndLogFile(std::cout);
        std::exit(1);
    }
    StartRunLog(ProgramConventions::Version(), commandLine.sku, commandLine.server);

    // One updater per product: a second run would delete or write into the first one's files.
    using UpdateManager::kManagerLogCategory;
    using UpdateManager::Log;
    std::string lockError;
    switch (mProductLock.Acquire(UpdateManager::UpdateManager::DefaultDownloadDirectory(), commandLine.sku, lockError))
    {
    case UpdateManager::ProductLock::Outcome::kAcquired:
        break;
    case UpdateManager::ProductLock::Outcome::kHeldByAnotherRun:
        Log()->buildLog(kManagerLogCategory, eLogNotice, "Another updater is updating product ", commandLine.sku,
                        ": this one ends");
        ShutDownLog();
        std::exit(0);
    case UpdateManager::ProductLock::Outcome::kFailed:
        Log()->buildLog(kManagerLogCategory, eLogWarning, "Running without the product lock: ", lockError);
        break;
    }

    std::string displayError;
    if (!PrepareWindowSystem(displayError))
    {
        std::cerr << "Cannot open a display: " << displayError << std::endl;
        ShutDownLog();
        std::exit(1);
    }
    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    // The product to start again is the product installed: its bundle tells its version.
    const std::string installedVersion =
        commandLine.relaunchArguments.empty()
            ? std::string()
            : InstalledVersion(InstalledBundle(RelaunchProgramPath(commandLine.relaunchArguments.front())));
    mWindow = std::make_unique<UpdaterWindow>(commandLine.sku, commandLine.server, installedVersion);
    mWindow->Init();
}

void JUCEUpdaterApplication::shutdown()
{
    if (mWindow)
    {
        sShouldRelaunch = mWindow->ShouldRelaunch();
        sUpdateFailed = mWindow->UpdateFailed();
        mWindow.reset();
    }
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String&)
{
}
} // namespace Velmora::Updater

namespace Velmora
{
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Updater::JUCEUpdaterApplication();
}
} // namespace Velmora

int main(int argc, char* argv[])
{
    using Velmora::Updater::JUCEUpdaterApplication;

    // Answered before the window system starts: they need no display.
    std::ostringstream usage;
    Velmora::Updater::PrintUsageAndLogFile(usage);
    if (Velmora::ProgramConventions::AnswerHelpOrVersion(argc, argv, "updater", usage.str()))
        return 0;

    juce::JUCEApplicationBase::createInstance = &Velmora::juce_CreateApplication;
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (JUCEUpdaterApplication::sShouldRelaunch && !JUCEUpdaterApplication::sRelaunchCommandLine.empty())
    {
        // The log file keeps the end of the run that the new process image would lose.
        CSingleton<CLog>::getInstance()->FlushFile();
        Velmora::Updater::RelaunchProduct(JUCEUpdaterApplication::sRelaunchArguments);
    }

    Velmora::Updater::ShutDownLog();
    return JUCEUpdaterApplication::sUpdateFailed ? 1 : 0;
}
