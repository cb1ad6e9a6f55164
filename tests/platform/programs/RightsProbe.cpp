// Asks for the right to bless the helper and blesses it, as the updater does, and
// prints what each call returned: "copy-rights=<status> bless=<0|1>".
#include <iostream>
#include <string>

#include "platform/Authorization.h"
#include "platform/PlatformPaths.h"
#include "platform/ServiceManagement.h"

using namespace Velmora::Platform;

int main()
{
    AuthorizationRef authorization;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != errAuthorizationSuccess)
    {
        std::cout << "create failed\n";
        return 1;
    }
    AuthorizationRights rights{{{kSMRightBlessPrivilegedHelper, "", 0}}};
    const OSStatus status =
        AuthorizationCopyRights(authorization, &rights, nullptr,
                                kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
                                    kAuthorizationFlagPreAuthorize,
                                nullptr);
    std::string error;
    const bool blessed = SMJobBless(kSMDomainSystemLaunchd, kHelperLabel, authorization, &error);
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    std::cout << "copy-rights=" << status << " bless=" << blessed << '\n';
    return 0;
}
