/*
 * Runs one install command through a privileged helper. Run creates an authorization, which
 * AuthorizationGuard frees on every later return. It then obtains the right to bless a privileged
 * helper and blesses the helper under its launchd label. Next it makes a one-time external form
 * tied to the image's SHA-256 and sends the request with that form. Each step logs its own failure
 * and returns false, which stops the chain there. SendUntilAnswered repeats the message until an
 * attempt succeeds or kMaxAttempts are used up.
 */
#include "updatemanager/src/resources/HelperClient.h"

#include <thread>

#include "interprocess/src/IPCCommon.h"
#include "platform/authorization/ServiceManagement.h"
#include "platform/protocol/HelperProtocol.h"
#include "updatemanager/src/Log.h"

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

bool HelperClient::Run(const std::string& command, const IPC::MessageEntries& entries,
                       const std::string& imageSha256) const
{
    using namespace Platform;

    AuthorizationRef authorization;
    // No rights are asked for at creation; ObtainRights adds them afterwards.
    const OSStatus created = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization);
    if (created != errAuthorizationSuccess)
    {
        Log()->buildLog("install", eLogError, "Cannot create an authorization: status ", created);
        return false;
    }
    // Built only once creation has succeeded, so a failed create has nothing to free.
    const AuthorizationGuard guard(authorization);
    if (!ObtainRights(authorization) || !Bless(authorization))
        return false;
    // Made only after the helper is blessed; an empty result means the external form could not be
    // made.
    const std::string oneTime = Authorize(authorization, imageSha256);
    return !oneTime.empty() && Send(command, entries, oneTime);
}

bool HelperClient::ObtainRights(const Platform::AuthorizationRef& authorization)
{
    using namespace Platform;
    AuthorizationRights rights;
    // One item, the right to bless a privileged helper, with no value.
    rights.items.push_back(AuthorizationItem{kSMRightBlessPrivilegedHelper, std::string(), 0});
    // Interaction lets the system prompt for an administrator, ExtendRights lets it grant the
    // right, and PreAuthorize obtains the right now rather than when it is used.
    const AuthorizationFlags flags =
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
    const OSStatus granted = AuthorizationCopyRights(authorization, &rights, nullptr, flags, nullptr);
    if (granted != errAuthorizationSuccess)
    {
        // A cancelled prompt is marked in the log to tell it apart from a refusal.
        Log()->buildLog("install", eLogError, "Administrator rights not granted: status ", granted,
                        granted == errAuthorizationCanceled ? " (cancelled)" : "");
        return false;
    }
    return true;
}

bool HelperClient::Bless(const Platform::AuthorizationRef& authorization)
{
    // The launchd label is the mac domain name followed by the helper name.
    const std::string label = IPC::kMacDomainName + HelperProtocol::kHelperName;
    std::string blessError;
    if (!Platform::SMJobBless(Platform::kSMDomainSystemLaunchd, label, authorization, &blessError))
    {
        Log()->buildLog("install", eLogError, "Cannot start the helper tool: ", blessError);
        return false;
    }
    return true;
}

// The helper serves a request only with a one-time authorization granted for it, made
// once the download verified, for that image alone.
std::string HelperClient::Authorize(const Platform::AuthorizationRef& authorization, const std::string& imageSha256)
{
    Platform::AuthorizationExternalForm externalForm;
    const Platform::OSStatus made =
        Platform::AuthorizationMakeExternalFormForImage(authorization, imageSha256, &externalForm);
    if (made != Platform::errAuthorizationSuccess)
    {
        Log()->buildLog("install", eLogError, "No authorization for the helper tool: status ", made);
        return std::string();
    }
    // The whole fixed-size byte array is copied, zero bytes included, so a successful result has
    // exactly that length.
    return std::string(externalForm.bytes, sizeof(externalForm.bytes));
}

bool HelperClient::Send(const std::string& command, const IPC::MessageEntries& entries,
                        const std::string& authorization)
{
    IPC::IPCClient client(HelperProtocol::kClientName, HelperProtocol::kHelperName, 0, true);
    client.SetAuthorization(authorization);
    // Copied so the request type can be added without changing the caller's entries.
    IPC::MessageEntries request = entries;
    request.emplace_back(HelperProtocol::kRequestTypeKey,
                         Platform::xpc::string_create(HelperProtocol::NameOf(HelperProtocol::RequestType::kInstall)));
    client.SetEntries(request);
    std::string reply;
    // The command is sent behind the run prefix; success needs both no error code and a reply
    // equal to the success reply.
    const IPC::IPCErrorCode code = SendUntilAnswered(client, HelperProtocol::kRunPrefix + command, reply);
    if (code)
        Log()->buildLog("install", eLogError, "No answer from the helper tool: ", code.GetErrorMessage());
    else if (reply != HelperProtocol::kSuccessReply)
        Log()->buildLog("install", eLogError, "The helper tool answered: ", reply);
    return !code && reply == HelperProtocol::kSuccessReply;
}

IPC::IPCErrorCode HelperClient::SendUntilAnswered(IPC::IMessageClient& client, const std::string& message,
                                                  std::string& reply)
{
    IPC::IPCErrorCode code(IPC::kUnknownError);
    // code starts as an error, so the loop runs at least once when kMaxAttempts is positive, and
    // it stops at the first attempt that returns no error.
    for (int attempt = 0; attempt < kMaxAttempts && code; ++attempt)
    {
        code = client.SyncSendWithReply(message, reply);
        // The pause follows every attempt, including the last one.
        std::this_thread::sleep_for(kPauseAfterAttempt);
    }
    return code;
}
} // namespace Velmora::UpdateManager
