// Running a command with administrator rights through the privileged helper tool.
#include <string>

#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/authorization/Authorization.h"
#include "platform/authorization/ServiceManagement.h"
#include "platform/helper/HelperProtocol.h"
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
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != errAuthorizationSuccess)
        return false;
    const AuthorizationGuard guard(authorization);

    AuthorizationRights rights;
    rights.items.push_back(AuthorizationItem{kSMRightBlessPrivilegedHelper, std::string(), 0});
    const AuthorizationFlags flags =
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
    if (AuthorizationCopyRights(authorization, &rights, nullptr, flags, nullptr) != errAuthorizationSuccess)
        return false;

    const std::string label = IPC::kMacDomainName + HelperProtocol::kHelperName;
    if (!SMJobBless(kSMDomainSystemLaunchd, label, authorization, nullptr))
        return false;

    // The helper serves a request only with a one-time authorization granted for it.
    AuthorizationExternalForm externalForm;
    if (AuthorizationMakeExternalForm(authorization, &externalForm) != errAuthorizationSuccess)
        return false;

    IPC::IPCClient client(HelperProtocol::kClientName, HelperProtocol::kHelperName, 0, true);
    client.SetAuthorization(std::string(externalForm.bytes, sizeof(externalForm.bytes)));
    std::string reply;
    const IPC::IPCErrorCode code = SendUntilAnswered(client, HelperProtocol::kRunPrefix + command, reply);
    return !code && reply == HelperProtocol::kSuccessReply;
}
} // namespace Velmora::UpdateManager
