#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/protocol/HelperProtocol.h"

namespace Velmora::Helper
{
// The one-time authorizations root hands the helper, one for each request an authorized
// user is about to send: each is bound to that user, to the type of that request and to
// the SHA-256 of the one disk image it may install, lasts kLifetime and is accepted once.
// Only digests of them are kept.
class FreshAuthorizations
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLifetime{60};
    static constexpr std::size_t kLength = 32; // bytes of an authorization
    static constexpr std::size_t kMaxHeld = 64;

    using RequestType = Velmora::HelperProtocol::RequestType;

    // Holds token for a request of type by user for the image from now on; false for a
    // token of another length.
    bool Grant(const std::string& token, uid_t user, RequestType type, const std::string& imageSha256,
               Clock::time_point now);

    // True once for a token granted to user for a request of type for this image less
    // than kLifetime before now; the reason otherwise. A token presented is used up,
    // whatever the answer.
    bool Redeem(const std::string& token, uid_t user, RequestType type, const std::string& imageSha256,
                Clock::time_point now, std::string* refusal);

private:
    struct Grantee
    {
        uid_t user;
        RequestType type;
        std::string imageSha256;
        Clock::time_point expiry;
    };

    void ForgetExpired(Clock::time_point now);

    std::mutex mMutex;
    std::map<std::string, Grantee> mHeld; // by digest of the token
};
} // namespace Velmora::Helper
