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
    : session(session),
      buffered(0),
      remaining(std::max<std::int64_t>(length, 0))
{
    session.drainBuffer(buffered);
}

std::size_t FixedLengthBody::Receive(char* data, std::size_t size)
{
    if (failed || remaining == 0)
        return 0;
    size = static_cast<std::size_t>(std::min<std::int64_t>({static_cast<std::int64_t>(size), remaining, INT_MAX}));
    if (bufferedUsed < buffered.size())
    {
        const std::size_t count = std::min(size, buffered.size() - bufferedUsed);
        std::memcpy(data, buffered.begin() + bufferedUsed, count);
        bufferedUsed += count;
        remaining -= static_cast<std::int64_t>(count);
        return count;
    }
    try
    {
        const int count = session.socket().receiveBytes(data, static_cast<int>(size));
        if (count < 0)
            failed = true;
        if (count <= 0)
            return 0;
        remaining -= count;
        return static_cast<std::size_t>(count);
    }
    catch (const Poco::Net::SSLConnectionUnexpectedlyClosedException&)
    {
        // A TLS peer that closes without notice ends the body, as in POCO's own HTTPS session.
        return 0;
    }
    catch (const Poco::Exception&)
    {
        failed = true;
        return 0;
    }
}

bool FixedLengthBody::Failed() const
{
    return failed;
}

std::int64_t FixedLengthBody::Remaining() const
{
    return remaining;
}
} // namespace Velmora::UpdateManager
