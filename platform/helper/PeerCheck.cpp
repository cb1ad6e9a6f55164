#include "platform/helper/PeerCheck.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/authorization/HelperInstallation.h"

namespace HelperInstallation = Velmora::Platform::HelperInstallation;

namespace Velmora::Helper
{
bool PeerCheck::Allows(pid_t pid, uid_t uid, std::string* refusal)
{
    const std::string process = "/proc/" + std::to_string(pid);
    struct stat info;
    // The process still there, still of the user that connected.
    if (pid <= 0 || ::stat(process.c_str(), &info) != 0 || info.st_uid != uid)
    {
        *refusal = "refused: the connecting process has gone";
        return false;
    }
    const std::string executable = HelperInstallation::ProcessExecutable(pid).string();
    const auto record = HelperInstallation::ClientsRecord::Load(mHelperToolsFolder);
    const auto& clients = record.Clients();
    const bool recordedPath =
        std::any_of(clients.begin(), clients.end(),
                    [&](const HelperInstallation::ClientsRecord::Client& c) { return c.path == executable; });
    // The digest of the very file the process runs, even if its path now names another;
    // read only for a recorded path, so that strangers cost no hashing.
    if (executable.empty() || !recordedPath || !record.Allows(executable, mDigests.Of(pid)))
    {
        *refusal = "refused: " + executable + " is not an updater allowed to use this helper";
        return false;
    }
    return true;
}
} // namespace Velmora::Helper
