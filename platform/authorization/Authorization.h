#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Rights to act as administrator.
//
// A right is granted at once when the process runs as root. Otherwise polkit's pkexec
// (/usr/bin/pkexec, see BlessAgent.h) asks for the administrator password with the
// system's dialog and, once the user has authenticated, keeps a root agent for the
// authorization until AuthorizationFree: SMJobBless (ServiceManagement.h) and
// AuthorizationMakeExternalForm work through it. Without pkexec, or when the user
// cancels, the right is refused.
namespace Velmora::Platform
{
using OSStatus = std::int32_t;
constexpr OSStatus errAuthorizationSuccess = 0;
constexpr OSStatus errAuthorizationInvalidRef = 1;
constexpr OSStatus errAuthorizationInvalidFlags = 2;
constexpr OSStatus errAuthorizationDenied = 3;   // no way to obtain the right here
constexpr OSStatus errAuthorizationCanceled = 4; // the user cancelled or failed to authenticate
constexpr OSStatus errAuthorizationInternal = 5;

using AuthorizationFlags = std::uint32_t;
constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

// The right to install a privileged helper tool.
extern const char* const kSMRightBlessPrivilegedHelper; // "com.apple.ServiceManagement.blesshelper"

struct AuthorizationItem
{
    std::string name;
    std::string value; // empty: no value
    AuthorizationFlags flags = 0;
};

struct AuthorizationItemSet
{
    std::vector<AuthorizationItem> items;
};
using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

// An authorization handed to the privileged helper: a one-time authorization for one
// request, which root has granted the helper for this process's user. It lasts about a
// minute and the helper accepts it once.
constexpr std::size_t kAuthorizationExternalFormLength = 32;
struct AuthorizationExternalForm
{
    char bytes[kAuthorizationExternalFormLength];
};

// What an authorization holds; opaque to callers.
class AuthorizationSession;
using AuthorizationRef = std::shared_ptr<AuthorizationSession>;

// Creates an authorization in *authorization. rights, when given and with
// kAuthorizationFlagExtendRights, are requested at once as by AuthorizationCopyRights.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);

// Obtains the rights for the authorization. Only kSMRightBlessPrivilegedHelper is known.
// Without kAuthorizationFlagExtendRights nothing is obtained: the result says whether
// the rights are held already. kAuthorizationFlagInteractionAllowed lets pkexec ask the
// user; without it a process that is not root is refused. authorizedRights may be null.
OSStatus AuthorizationCopyRights(const AuthorizationRef& authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                 AuthorizationRights* authorizedRights);

// Obtains, for an authorization holding kSMRightBlessPrivilegedHelper, a fresh one-time
// authorization for one request to the (running) helper, in *externalForm.
// errAuthorizationDenied without the right, errAuthorizationInternal when root could
// not grant one (no helper runs).
OSStatus AuthorizationMakeExternalForm(const AuthorizationRef& authorization, AuthorizationExternalForm* externalForm);
// The same, for installing the one disk image whose SHA-256 (lowercase hex) is
// imageSha256: the helper takes it for a request for that image only. (An authorization
// made without an image installs nothing.)
OSStatus AuthorizationMakeExternalFormForImage(const AuthorizationRef& authorization, const std::string& imageSha256,
                                               AuthorizationExternalForm* externalForm);

// Gives up the authorization (ends its root agent, if any).
OSStatus AuthorizationFree(const AuthorizationRef& authorization, AuthorizationFlags flags);
} // namespace Velmora::Platform
