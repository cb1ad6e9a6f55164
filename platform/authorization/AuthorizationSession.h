#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/authorization/Authorization.h"
#include "platform/authorization/BlessAgent.h"
#include "platform/authorization/NonDumpable.h"

namespace Velmora::Platform
{
// What an AuthorizationRef holds: whether the right to bless the helper was granted,
// and how it can be exercised (in this process as root, or through a blessing agent).
class AuthorizationSession
{
public:
    bool HoldsBlessRight() const;
    OSStatus ObtainBlessRight(bool interactionAllowed);
    // Blesses the helper with the right held; false with the reason in *error.
    bool Bless(std::string* error);
    // A fresh one-time authorization for one request, granted the helper by root.
    bool MakeExternalForm(const std::string& imageSha256, std::string* token, std::string* error);
    void Free();

private:
    enum class Grant
    {
        kNone,
        kRoot,
        kAgent,
    };

    mutable std::mutex mMutex;
    Grant mGrant = Grant::kNone;
    BlessAgent mAgent;
    // While the agent's channel is held: other processes of the user can neither trace this
    // one nor take its descriptors (pidfd_getfd) or read its memory, so neither the channel
    // nor the one-time authorizations it hands out can be stolen.
    std::optional<NonDumpable> mNonDumpable;
};
} // namespace Velmora::Platform
