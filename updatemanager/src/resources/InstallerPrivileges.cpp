// Running a command with administrator rights through the privileged helper tool.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/system/FileDescriptor.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/HelperClient.h"
#include "updatemanager/src/resources/Installer.h"

namespace Velmora::UpdateManager
{
// The image is opened once, here; its descriptor is checked and then sent on, so the file the
// helper receives is the file that was checked.
bool Installer::InstallImageWithPrivileges() const
{
    namespace xpc = Platform::xpc;
    Log()->buildLog("install", eLogInfo, "Install silently from the disk image ", mFile.string());
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, and O_NONBLOCK keeps it
    // from waiting on a FIFO or device found at the name.
    const Platform::FileDescriptor image(::open(mFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    // fstat reads the opened descriptor rather than the path, so a file swapped in at the name
    // after the open does not change this result.
    if (!image.Valid() || ::fstat(image.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        Log()->buildLog("install", eLogError, mFile.string(), " is not a regular file: nothing to install");
        return false;
    }
    // Without the digest taken at download time the helper has nothing to compare its copy
    // against, so no request is sent at all.
    if (mDownloadedSha256.empty())
    {
        Log()->buildLog("install", eLogError, "No SHA-256 was recorded when ", mFile.string(),
                        " was downloaded: it cannot be installed silently");
        return false;
    }
    IPC::MessageEntries entries = {{HelperProtocol::kImageKey, xpc::fd_create(image.Get())},
                                   {HelperProtocol::kImageSha256Key, xpc::string_create(mDownloadedSha256)}};
    // Release facts are added only for a signed release; otherwise the request carries just the
    // image descriptor and its digest.
    if (mSignedRelease)
    {
        const Platform::ReleaseFacts& facts = mSignedRelease->facts;
        // Every fact travels as a string, so the numeric size becomes decimal text, for example
        // 1048576 is sent as "1048576".
        for (const auto& [key, value] : {std::pair{HelperProtocol::kReleaseTypeKey, facts.type},
                                         {HelperProtocol::kReleaseSkuKey, facts.sku},
                                         {HelperProtocol::kReleasePlatformKey, facts.platform},
                                         {HelperProtocol::kReleaseVersionKey, facts.version},
                                         {HelperProtocol::kReleaseSizeKey, std::to_string(facts.size)},
                                         {HelperProtocol::kReleaseSignatureKey, mSignedRelease->signature}})
            entries.emplace_back(key, xpc::string_create(value));
    }
    // The command names the image by its file name alone, appended to the installer command; the
    // digest is passed again for the authorization.
    return ExecuteWithPriviledges(HelperProtocol::kInstallerCommand + mFile.filename().string(), entries,
                                  mDownloadedSha256);
}

bool Installer::ExecuteWithPriviledges(const std::string& command, const IPC::MessageEntries& entries,
                                       const std::string& imageSha256) const
{
    // Each call builds its own HelperClient, and the result is whatever its Run reports.
    return HelperClient().Run(command, entries, imageSha256);
}
} // namespace Velmora::UpdateManager
