/*
 * Keeps one-time authorizations keyed by the SHA-256 hex of each token. Grant stores a grantee
 * record with an expiry, and Redeem looks it up and erases it before comparing user, type and
 * image. Both drop expired entries first under the one mutex, so a token past its lifetime is
 * never accepted.
 */
#include "platform/helper/FreshAuthorizations.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

namespace Velmora::Helper
{
namespace
{
// Held and looked up by digest, so that how long a look-up takes tells nothing about a token.
std::string Digest(const std::string& token)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(token);
    return Poco::DigestEngine::digestToHex(engine.digest());
}
} // namespace

bool FreshAuthorizations::Grant(const std::string& token, uid_t user, RequestType type, const std::string& imageSha256,
                                Clock::time_point now)
{
    if (token.size() != kLength)
        return false;
    std::lock_guard<std::mutex> lock(mMutex);
    ForgetExpired(now);
    // At kMaxHeld entries the grant expiring soonest is evicted, which is also the oldest since
    // every grant lasts kLifetime. Granting the same token again only replaces its record.
    if (mHeld.size() >= kMaxHeld)
    {
        auto oldest = mHeld.begin();
        for (auto held = mHeld.begin(); held != mHeld.end(); ++held)
            if (held->second.expiry < oldest->second.expiry)
                oldest = held;
        mHeld.erase(oldest);
    }
    mHeld[Digest(token)] = {user, type, imageSha256, now + kLifetime};
    return true;
}

bool FreshAuthorizations::Redeem(const std::string& token, uid_t user, RequestType type, const std::string& imageSha256,
                                 Clock::time_point now, std::string* refusal)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ForgetExpired(now);
    const auto held = mHeld.find(Digest(token));
    if (held == mHeld.end())
    {
        *refusal = "refused: the authorization is unknown, used or expired";
        return false;
    }
    const Grantee grantee = held->second;
    // Erasing before the checks means a wrong user, type or image still uses the token up.
    mHeld.erase(held);
    if (grantee.user != user)
    {
        *refusal = "refused: the authorization was given to another user";
        return false;
    }
    if (grantee.type != type)
    {
        *refusal = "refused: the authorization was given for another kind of request";
        return false;
    }
    // A grant with an empty image digest matches no request, not even one with an empty digest.
    if (grantee.imageSha256.empty() || grantee.imageSha256 != imageSha256)
    {
        *refusal = "refused: the authorization was given for another disk image";
        return false;
    }
    return true;
}

void FreshAuthorizations::ForgetExpired(Clock::time_point now)
{
    for (auto held = mHeld.begin(); held != mHeld.end();)
        held = held->second.expiry <= now ? mHeld.erase(held) : std::next(held);
}
} // namespace Velmora::Helper
