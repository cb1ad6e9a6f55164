/*
 * Implements the Authorization calls on top of AuthorizationSession, a shared object behind each
 * AuthorizationRef whose grant (none, root or agent) decides how a helper is blessed and how a
 * one-time token is made. AuthorizationCreate and AuthorizationCopyRights check the flags and
 * rights and ask the session to obtain the bless right; the MakeExternalForm calls first check
 * HoldsBlessRight, then let the session either ask its agent or, as root, grant directly. Each
 * session method shown holds mMutex for its whole body, so calls on one ref run one at a time.
 * After Free the grant is none again, and the right must be obtained anew before blessing or
 * making a token.
 */
#include "platform/authorization/Authorization.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <boost/filesystem/operations.hpp>

#include "platform/authorization/AuthorizationSession.h"
#include "platform/authorization/HelperBlessing.h"
#include "platform/system/PlatformPaths.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform
{
const char* const kSMRightBlessPrivilegedHelper = "com.apple.ServiceManagement.blesshelper";

namespace
{
constexpr AuthorizationFlags kKnownFlags = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
                                           kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights |
                                           kAuthorizationFlagPreAuthorize;

// True for an empty set as well, and repeated bless-right items pass; its only caller has already
// returned on an empty set.
bool OnlyBlessRight(const AuthorizationRights& rights)
{
    for (const AuthorizationItem& item : rights.items)
        if (item.name != kSMRightBlessPrivilegedHelper)
            return false;
    return true;
}
} // namespace

bool AuthorizationSession::HoldsBlessRight() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mGrant != Grant::kNone;
}

OSStatus AuthorizationSession::ObtainBlessRight(bool interactionAllowed)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A grant once held is kept: a second request neither asks the user again nor looks at the
    // effective user.
    if (mGrant != Grant::kNone)
        return errAuthorizationSuccess;
    // Root needs no agent: the kRoot grant makes Bless and MakeExternalForm act within this
    // process.
    if (::geteuid() == 0)
    {
        mGrant = Grant::kRoot;
        return errAuthorizationSuccess;
    }
    if (!interactionAllowed)
        return errAuthorizationDenied;
    // Emplaced before the agent starts and reset on every outcome but kReady, so it stays only
    // while an agent grant stands, until Free.
    mNonDumpable.emplace();
    switch (mAgent.Start())
    {
    case BlessAgent::Outcome::kReady:
        mGrant = Grant::kAgent;
        return errAuthorizationSuccess;
    case BlessAgent::Outcome::kCancelled:
        mNonDumpable.reset();
        return errAuthorizationCanceled;
    // Missing pkexec and a failed agent both end as errAuthorizationDenied; only a cancellation
    // gives errAuthorizationCanceled.
    case BlessAgent::Outcome::kNoPkexec:
    case BlessAgent::Outcome::kFailed:
        break;
    }
    mNonDumpable.reset();
    return errAuthorizationDenied;
}

bool AuthorizationSession::Bless(std::string* error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mGrant == Grant::kAgent)
        return mAgent.Bless(error);
    if (mGrant != Grant::kRoot)
    {
        *error = "the authorization does not hold the right to bless a helper";
        return false;
    }
    BlessRequest request;
    request.helperProgram = HelperProgramPath();
    request.installerProgram = InstallerPath();
    boost::system::error_code fsError;
    request.clientExecutable = fs::read_symlink("/proc/self/exe", fsError);
    request.clientUser = ::geteuid();
    // The environment value is passed on as text, as it stands.
    if (const char* idle = std::getenv("UPDATER_HELPER_IDLE_SECONDS"))
        request.idleSeconds = idle;
    return BlessHelper(request, error);
}

bool AuthorizationSession::MakeExternalForm(const std::string& imageSha256, std::string* token, std::string* error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mGrant == Grant::kAgent)
        return mAgent.Authorize(imageSha256, token, error);
    if (mGrant != Grant::kRoot)
    {
        *error = "the authorization does not hold the right to bless a helper";
        return false;
    }
    // As root the one-time token is granted for this process's own effective user.
    return GrantFreshAuthorization(::geteuid(), imageSha256, token, error);
}

void AuthorizationSession::Free()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAgent.Stop();
    mNonDumpable.reset();
    mGrant = Grant::kNone;
}

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization)
{
    if (authorization == nullptr)
        return errAuthorizationInvalidRef;
    if ((flags & ~kKnownFlags) != 0)
        return errAuthorizationInvalidFlags;
    *authorization = std::make_shared<AuthorizationSession>();
    if (rights != nullptr && !rights->items.empty() && (flags & kAuthorizationFlagExtendRights))
        return AuthorizationCopyRights(*authorization, rights, environment, flags, nullptr);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(const AuthorizationRef& authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* /*environment*/, AuthorizationFlags flags,
                                 AuthorizationRights* authorizedRights)
{
    if (!authorization)
        return errAuthorizationInvalidRef;
    if ((flags & ~kKnownFlags) != 0)
        return errAuthorizationInvalidFlags;
    // Asking for no rights succeeds and leaves authorizedRights untouched.
    if (rights == nullptr || rights->items.empty())
        return errAuthorizationSuccess;
    if (!OnlyBlessRight(*rights))
        return errAuthorizationDenied;

    OSStatus status = errAuthorizationSuccess;
    // Rights already held succeed whatever the flags; otherwise only ExtendRights tries, and the
    // user may be asked only when InteractionAllowed is set too.
    if (!authorization->HoldsBlessRight())
    {
        status = (flags & kAuthorizationFlagExtendRights)
                     ? authorization->ObtainBlessRight((flags & kAuthorizationFlagInteractionAllowed) != 0)
                     : errAuthorizationDenied;
    }
    // On success the copy equals the request, which can only hold bless-right items.
    if (status == errAuthorizationSuccess && authorizedRights != nullptr)
        *authorizedRights = *rights;
    return status;
}

OSStatus AuthorizationMakeExternalForm(const AuthorizationRef& authorization, AuthorizationExternalForm* externalForm)
{
    // An empty imageSha256 asks for a token bound to no image.
    return AuthorizationMakeExternalFormForImage(authorization, std::string(), externalForm);
}

OSStatus AuthorizationMakeExternalFormForImage(const AuthorizationRef& authorization, const std::string& imageSha256,
                                               AuthorizationExternalForm* externalForm)
{
    if (!authorization || externalForm == nullptr)
        return errAuthorizationInvalidRef;
    if (!authorization->HoldsBlessRight())
        return errAuthorizationDenied;
    std::string token;
    std::string error;
    // The token must be exactly kAuthorizationExternalFormLength (32) bytes; a failure or any
    // other length gives errAuthorizationInternal and the error text is dropped.
    if (!authorization->MakeExternalForm(imageSha256, &token, &error) || token.size() != sizeof(externalForm->bytes))
        return errAuthorizationInternal;
    std::copy(token.begin(), token.end(), externalForm->bytes);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(const AuthorizationRef& authorization, AuthorizationFlags /*flags*/)
{
    if (!authorization)
        return errAuthorizationInvalidRef;
    // Other refs sharing this session see the grant dropped too; the session itself lives on.
    authorization->Free();
    return errAuthorizationSuccess;
}
} // namespace Velmora::Platform
