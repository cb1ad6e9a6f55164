#include "updatemanager/src/resources/FixedLengthBody.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/StreamSocket.h>

namespace Velmora::UpdateManager
{
FixedLengthBody::FixedLengthBody(Poco::Net::HTTPClientSession& session, std::int64_t length)
    : mSession(session), mBuffered(0), mRemaining(std::max<std::int64_t>(length, 0))
{
    session.drainBuffer(mBuffered);
}

std::size_t FixedLengthBody::Receive(char* data, std::size_t size)
{
    if (mFailed || mRemaining == 0)
        return 0;
    size = static_cast<std::size_t>(std::min<std::int64_t>({static_cast<std::int64_t>(size), mRemaining, INT_MAX}));
    if (mBufferedUsed < mBuffered.size())
    {
        const std::size_t count = std::min(size, mBuffered.size() - mBufferedUsed);
        std::memcpy(data, mBuffered.begin() + mBufferedUsed, count);
        mBufferedUsed += count;
        mRemaining -= static_cast<std::int64_t>(count);
        return count;
    }
    try
    {
        const int count = mSession.socket().receiveBytes(data, static_cast<int>(size));
        if (count < 0)
            mFailed = true;
        if (count <= 0)
            return 0;
        mRemaining -= count;
        return static_cast<std::size_t>(count);
    }
    catch (const Poco::Net::SSLConnectionUnexpectedlyClosedException&)
    {
        // A TLS peer that closes without notice ends the body, as in POCO's own HTTPS session.
        return 0;
    }
    catch (const Poco::Exception&)
    {
        mFailed = true;
        return 0;
    }
}

bool FixedLengthBody::Failed() const
{
    return mFailed;
}

std::int64_t FixedLengthBody::Remaining() const
{
    return mRemaining;
}
} // namespace Velmora::UpdateManager
