#pragma once

#include <mutex>
#include <string>

#include "platform/authorization/Authorization.h"
#include "platform/authorization/BlessAgent.h"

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
};
} // namespace Velmora::Platform
