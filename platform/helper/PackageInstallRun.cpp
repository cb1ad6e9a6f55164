/*
 * Runs the package installer kept in the helper tools folder as a child process, with a fixed
 * command line, a fixed environment and the package as an open descriptor. It turns the outcome
 * into a reply: the protocol's success reply on exit status 0, and otherwise the status followed
 * by what the installer wrote to its error stream.
 */
#include "platform/helper/PackageInstallRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/authorization/HelperInstallation.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/system/ChildProcess.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/TrustedFiles.h"

using Velmora::Platform::ChildProcess;
namespace fs = boost::filesystem;

namespace Velmora::Helper
{
namespace
{
// Caps the error text carried in a failure reply.
constexpr std::size_t kMaxReportedErrors = 2048;

std::string ReadAll(int descriptor)
{
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(descriptor, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Past the cap the pipe is still read to its end and the rest is dropped, so the installer
        // never blocks on a full pipe.
        if (text.size() < kMaxReportedErrors)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.substr(0, kMaxReportedErrors);
}
} // namespace

std::string PackageInstallRun::Run(int helperToolsFolder, int package)
{
    const fs::path installerPath = Velmora::Platform::HelperInstallation::InstalledInstallerPath();
    const Velmora::Platform::FileDescriptor installerProgram =
        Velmora::Platform::TrustedFiles::OpenEntry(helperToolsFolder, installerPath.filename().string());
    // The installer is opened through the held folder and must be changeable by root alone, so the
    // file checked is the file run.
    if (!installerProgram.Valid() || !Velmora::Platform::TrustedFiles::OnlyRootCanChange(installerProgram.Get()))
        return "cannot run the installer: " + installerPath.string() + " is missing or not root's alone";
    Velmora::Platform::PipeEnds errors;
    if (!Velmora::Platform::OpenPipe(&errors))
        return "cannot run the installer: no pipe";
    ChildProcess::Setup setup;
    // The package is handed over open, as descriptor 3: the installer reads the file
    // that was checked, whatever happens to its path meanwhile.
    setup.arguments = {installerPath.string(), "-verboseR", "-target", "/", "-pkg", "/dev/fd/3"};
    setup.program = installerProgram.Get();
    setup.resetInherited = true;
    // An installer whose helper died would install on unseen, its outcome told to nobody.
    setup.diesWithStarter = true;
    setup.environment = std::vector<std::string>{
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        std::string(Velmora::Platform::kPlatformRootVariable) + "=" + Velmora::Platform::PlatformRoot().string()};
    setup.errors = errors.write.Get();
    setup.extra = package;
    ChildProcess installer;
    std::string error;
    const bool started = installer.Start(setup, &error);
    // Closes this process's write end, so the read below ends when the installer closes its own;
    // reading before Wait keeps an installer that writes a lot from filling the pipe and stalling.
    errors.write.Reset();
    const std::string reported = ReadAll(errors.read.Get());
    if (!started)
        return error;
    const int status = installer.Wait();
    if (status == 0)
        return Velmora::HelperProtocol::kSuccessReply;
    return "installer failed with status " + std::to_string(status) + (reported.empty() ? "" : ": " + reported);
}
} // namespace Velmora::Helper
