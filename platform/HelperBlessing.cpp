/*
 * Installs the privileged helper as root. BlessHelper copies the helper and installer programs
 * into the privileged tools folder, adds the client executable and its digest to the clients
 * record, and then makes sure a helper process runs the installed program and answers on its
 * service socket as root. A helper that already runs the current file and answers is left alone.
 * Otherwise it is stopped, and a new detached one is started and polled until it answers or
 * kStartTimeout passes.
 */
#include "platform/HelperBlessing.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "platform/ChildProcess.h"
#include "platform/HelperInstallation.h"
#include "platform/PlatformPaths.h"
#include "platform/UnixSocket.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace Velmora::Platform
{
namespace
{
constexpr auto kStartTimeout = 5s;
constexpr auto kStopTimeout = 3s;

bool EnsureFolder(const fs::path& folder, std::string* error)
{
    boost::system::error_code fsError;
    fs::create_directories(folder, fsError);
    struct stat info;
    // lstat rather than stat, so a link pointing to a folder is rejected.
    if (fsError || ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        *error = "cannot create the folder " + folder.string();
        return false;
    }
    return true;
}

// Copies source over destination unless both hold the same bytes; the copy is
// root-owned and can be run but not written by others.
bool InstallProgram(const fs::path& source, const fs::path& destination, std::string* error)
{
    const std::string digest = HelperInstallation::FileDigest(source);
    if (digest.empty())
    {
        *error = "cannot read " + source.string();
        return false;
    }
    // With the same digest nothing is copied, and a running helper's file stays in place.
    if (HelperInstallation::FileDigest(destination) == digest)
        return true;
    const fs::path partial = destination.string() + ".partial";
    boost::system::error_code fsError;
    // A partial file left by an earlier attempt would make copy_file fail.
    fs::remove(partial, fsError);
    fs::copy_file(source, partial, fsError);
    // The digest is checked after chown and chmod, so only complete bytes replace the destination.
    if (fsError || ::chown(partial.c_str(), 0, 0) != 0 || ::chmod(partial.c_str(), 0755) != 0 ||
        HelperInstallation::FileDigest(partial) != digest)
    {
        *error = "cannot install " + destination.string();
        fs::remove(partial, fsError);
        return false;
    }
    // Renamed within the same folder, so the destination changes in one step and is never seen
    // half-written.
    fs::rename(partial, destination, fsError);
    if (fsError)
    {
        *error = "cannot install " + destination.string() + ": " + fsError.message();
        fs::remove(partial, fsError);
        return false;
    }
    return true;
}

// The helper process named by the pid file, if it runs the installed helper program
// (current or replaced since it started); -1 otherwise.
pid_t RunningHelper(bool* current)
{
    std::ifstream input(HelperInstallation::PidFilePath().string());
    long pid = -1;
    // A missing file, unreadable contents, or a pid of 0 or 1 all count as no helper.
    if (!(input >> pid) || pid <= 1)
        return -1;
    const std::string installed = HelperInstallation::InstalledHelperPath().string();
    const std::string running = HelperInstallation::ProcessExecutable(static_cast<pid_t>(pid)).string();
    // The " (deleted)" suffix marks a process whose program file was replaced after it started,
    // for example by InstallProgram's rename. Any other program means the pid is not the helper.
    if (running != installed && running != installed + " (deleted)")
        return -1;
    *current = running == installed;
    return static_cast<pid_t>(pid);
}

void StopHelper(pid_t pid)
{
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    // Polls every 10 ms while the process still has an executable, for at most kStopTimeout, then
    // kills it outright.
    while (!HelperInstallation::ProcessExecutable(pid).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (!HelperInstallation::ProcessExecutable(pid).empty())
        ::kill(pid, SIGKILL);
}

bool StartHelper(const std::string& idleSeconds, std::string* error)
{
    ChildProcess::Setup setup;
    setup.arguments = {HelperInstallation::InstalledHelperPath().string(), "--root", PlatformRoot().string()};
    if (!idleSeconds.empty())
        setup.arguments.insert(setup.arguments.end(), {"--idle-seconds", idleSeconds});
    // The helper gets a fixed PATH instead of the caller's.
    setup.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    setup.detached = true;
    ChildProcess helper;
    return helper.Start(setup, error);
}

bool WaitUntilHelperAnswers()
{
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // Polls every 20 ms until kStartTimeout has passed.
    while (!HelperAnswers())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
}  // namespace

bool HelperAnswers()
{
    std::string ignored;
    const int socket = UnixSocket::Connect(ServiceSocketPath(kHelperLabel), &ignored);
    if (socket < 0)
        return false;
    UnixSocket::PeerCredentials peer;
    // Only a peer running as root counts, so another process listening on that path does not pass.
    const bool root = UnixSocket::ReadPeerCredentials(socket, &peer) && peer.uid == 0;
    ::close(socket);
    return root;
}

bool BlessHelper(const BlessRequest& request, std::string* error)
{
    // Checked first, because the installs below chown files to root.
    if (::geteuid() != 0)
    {
        *error = "installing the helper needs root";
        return false;
    }
    if (!EnsureFolder(PrivilegedHelperToolsFolder(), error))
        return false;
    if (!InstallProgram(request.helperProgram, HelperInstallation::InstalledHelperPath(), error) ||
        !InstallProgram(request.installerProgram, HelperInstallation::InstalledInstallerPath(), error))
        return false;

    const fs::path recordPath = HelperInstallation::ClientsRecordPath();
    HelperInstallation::ClientsRecord record = HelperInstallation::ClientsRecord::Load(recordPath);
    // The record is saved before any helper is started, so a new helper finds the client already
    // listed.
    if (!record.Add(request.clientExecutable.string(), HelperInstallation::FileDigest(request.clientExecutable)))
    {
        *error = "cannot record the client " + request.clientExecutable.string();
        return false;
    }
    if (!record.Save(recordPath, error))
        return false;

    bool current = false;
    const pid_t running = RunningHelper(&current);
    // The running helper is kept only when it runs the current file and answers. Example: after
    // InstallProgram replaced the program, RunningHelper reports current as false, so the old
    // process is stopped and a new one started.
    if (running > 0 && current && HelperAnswers())
        return true;
    if (running > 0)
        StopHelper(running);
    if (!StartHelper(request.idleSeconds, error))
        return false;
    if (!WaitUntilHelperAnswers())
    {
        *error = "the helper does not answer on " + ServiceSocketPath(kHelperLabel).string();
        return false;
    }
    return true;
}
}  // namespace Velmora::Platform
