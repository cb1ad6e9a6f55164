// Running a command with administrator rights through the privileged helper tool.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/authorization/Authorization.h"
#include "platform/authorization/ServiceManagement.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/system/FileDescriptor.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/HelperExchange.h"
#include "updatemanager/src/resources/Installer.h"

namespace Velmora::UpdateManager
{
namespace
{
// Gives up the authorization when the operation ends, whichever way.
class AuthorizationGuard
{
public:
    explicit AuthorizationGuard(const Platform::AuthorizationRef& authorization) : mAuthorization(authorization) {}
    ~AuthorizationGuard() { Platform::AuthorizationFree(mAuthorization, Platform::kAuthorizationFlagDefaults); }

    AuthorizationGuard(const AuthorizationGuard&) = delete;
    AuthorizationGuard& operator=(const AuthorizationGuard&) = delete;

private:
    Platform::AuthorizationRef mAuthorization;
};
} // namespace

bool Installer::InstallImageWithPrivileges() const
{
    namespace xpc = Platform::xpc;
    Log()->buildLog("install", eLogInfo, "Install silently from the disk image ", mFile.string());
    const Platform::FileDescriptor image(::open(mFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!image.Valid() || ::fstat(image.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        Log()->buildLog("install", eLogError, mFile.string(), " is not a regular file: nothing to install");
        return false;
    }
    if (mDownloadedSha256.empty())
    {
        Log()->buildLog("install", eLogError, "No SHA-256 was recorded when ", mFile.string(),
                        " was downloaded: it cannot be installed silently");
        return false;
    }
    IPC::MessageEntries entries = {{HelperProtocol::kImageKey, xpc::fd_create(image.Get())},
                                   {HelperProtocol::kImageSha256Key, xpc::string_create(mDownloadedSha256)}};
    if (mSignedRelease)
    {
        const Platform::ReleaseFacts& facts = mSignedRelease->facts;
        for (const auto& [key, value] : {std::pair{HelperProtocol::kReleaseTypeKey, facts.type},
                                         {HelperProtocol::kReleaseSkuKey, facts.sku},
                                         {HelperProtocol::kReleasePlatformKey, facts.platform},
                                         {HelperProtocol::kReleaseVersionKey, facts.version},
                                         {HelperProtocol::kReleaseSizeKey, std::to_string(facts.size)},
                                         {HelperProtocol::kReleaseSignatureKey, mSignedRelease->signature}})
            entries.emplace_back(key, xpc::string_create(value));
    }
    return ExecuteWithPriviledges(HelperProtocol::kInstallerCommand + mFile.filename().string(), entries,
                                  mDownloadedSha256);
}

bool Installer::ExecuteWithPriviledges(const std::string& command, const IPC::MessageEntries& entries,
                                       const std::string& imageSha256) const
{
    using namespace Platform;

    AuthorizationRef authorization;
    const OSStatus created = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization);
    if (created != errAuthorizationSuccess)
    {
        Log()->buildLog("install", eLogError, "Cannot create an authorization: status ", created);
        return false;
    }
    const AuthorizationGuard guard(authorization);

    AuthorizationRights rights;
    rights.items.push_back(AuthorizationItem{kSMRightBlessPrivilegedHelper, std::string(), 0});
    const AuthorizationFlags flags =
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
    const OSStatus granted = AuthorizationCopyRights(authorization, &rights, nullptr, flags, nullptr);
    if (granted != errAuthorizationSuccess)
    {
        Log()->buildLog("install", eLogError, "Administrator rights not granted: status ", granted,
                        granted == errAuthorizationCanceled ? " (cancelled)" : "");
        return false;
    }

    const std::string label = IPC::kMacDomainName + HelperProtocol::kHelperName;
    std::string blessError;
    if (!SMJobBless(kSMDomainSystemLaunchd, label, authorization, &blessError))
    {
        Log()->buildLog("install", eLogError, "Cannot start the helper tool: ", blessError);
        return false;
    }

    // The helper serves a request only with a one-time authorization granted for it, made
    // once the download verified, for that image alone.
    AuthorizationExternalForm externalForm;
    const OSStatus made = AuthorizationMakeExternalFormForImage(authorization, imageSha256, &externalForm);
    if (made != errAuthorizationSuccess)
    {
        Log()->buildLog("install", eLogError, "No authorization for the helper tool: status ", made);
        return false;
    }

    IPC::IPCClient client(HelperProtocol::kClientName, HelperProtocol::kHelperName, 0, true);
    client.SetAuthorization(std::string(externalForm.bytes, sizeof(externalForm.bytes)));
    IPC::MessageEntries request = entries;
    request.emplace_back(HelperProtocol::kRequestTypeKey,
                         Platform::xpc::string_create(HelperProtocol::NameOf(HelperProtocol::RequestType::kInstall)));
    client.SetEntries(request);
    std::string reply;
    const IPC::IPCErrorCode code = SendUntilAnswered(client, HelperProtocol::kRunPrefix + command, reply);
    if (code)
        Log()->buildLog("install", eLogError, "No answer from the helper tool: ", code.GetErrorMessage());
    else if (reply != HelperProtocol::kSuccessReply)
        Log()->buildLog("install", eLogError, "The helper tool answered: ", reply);
    return !code && reply == HelperProtocol::kSuccessReply;
}
} // namespace Velmora::UpdateManager
