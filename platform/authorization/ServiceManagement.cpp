/*
 * Checks a blessing request in order: the domain, then the label, then the authorization's bless
 * right. Only when all three pass does it ask the authorization itself to bless, and the first
 * check that fails supplies the reason.
 */
#include "platform/authorization/ServiceManagement.h"

#include "platform/authorization/AuthorizationSession.h"
#include "platform/system/PlatformPaths.h"

namespace Velmora::Platform
{
const char* const kSMDomainSystemLaunchd = "system";

bool SMJobBless(const std::string& domain, const std::string& label, const AuthorizationRef& authorization,
                std::string* error)
{
    std::string reason;
    bool blessed = false;
    if (domain != kSMDomainSystemLaunchd)
        reason = "unknown domain " + domain;
    else if (label != kHelperLabel)
        reason = "no helper tool with the label " + label;
    else if (!authorization || !authorization->HoldsBlessRight())
        reason = "the authorization does not hold the right to bless a helper";
    else
        blessed = authorization->Bless(&reason);
    // A failed Bless leaves its own reason in reason, and *error is written only on failure, so a
    // caller's earlier text survives a success.
    if (!blessed && error != nullptr)
        *error = reason;
    return blessed;
}
} // namespace Velmora::Platform
