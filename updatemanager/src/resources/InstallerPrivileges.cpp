// Running a command with administrator rights through the privileged helper tool.
#include <string>

#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/authorization/Authorization.h"
#include "platform/authorization/ServiceManagement.h"
#include "platform/helper/HelperProtocol.h"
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

bool Installer::ExecuteWithPriviledges(const std::string& command) const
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

    // The helper serves a request only with a one-time authorization granted for it.
    AuthorizationExternalForm externalForm;
    const OSStatus made = AuthorizationMakeExternalForm(authorization, &externalForm);
    if (made != errAuthorizationSuccess)
    {
        Log()->buildLog("install", eLogError, "No authorization for the helper tool: status ", made);
        return false;
    }

    IPC::IPCClient client(HelperProtocol::kClientName, HelperProtocol::kHelperName, 0, true);
    client.SetAuthorization(std::string(externalForm.bytes, sizeof(externalForm.bytes)));
    std::string reply;
    const IPC::IPCErrorCode code = SendUntilAnswered(client, HelperProtocol::kRunPrefix + command, reply);
    if (code)
        Log()->buildLog("install", eLogError, "No answer from the helper tool: ", code.GetErrorMessage());
    else if (reply != HelperProtocol::kSuccessReply)
        Log()->buildLog("install", eLogError, "The helper tool answered: ", reply);
    return !code && reply == HelperProtocol::kSuccessReply;
}
} // namespace Velmora::UpdateManager
