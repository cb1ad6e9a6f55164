#pragma once

#include <string>

#include "platform/authorization/Authorization.h"

// Installing and starting the privileged helper tool, as the system's job-blessing
// service does.
namespace Velmora::Platform
{
// The system domain: the helper runs as root.
extern const char* const kSMDomainSystemLaunchd; // "system"

// Installs the helper program UpdaterHelper shipped beside the updater into the
// privileged helper tools folder as <label> (only kHelperLabel is accepted) when it is
// missing there or not the same program, records the calling executable as one that
// may talk to the helper, stops a running helper that is not the current program or
// serves another user, and starts the helper as root, for the calling user, unless it
// runs already. Everything involved must be root's alone (HelperBlessing.h). Needs an authorization holding
// kSMRightBlessPrivilegedHelper. Returns true once the helper answers on its socket;
// otherwise false with the reason in *error when error is not null.
// The helper ends by itself after 30 s without an authorized request; tests shorten that with
// the environment variable UPDATER_HELPER_IDLE_SECONDS of the blessing process.
bool SMJobBless(const std::string& domain, const std::string& label, const AuthorizationRef& authorization,
                std::string* error);
} // namespace Velmora::Platform
