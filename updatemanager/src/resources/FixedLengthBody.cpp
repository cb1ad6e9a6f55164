/*
 * Reads a body of known length in blocks. It serves the bytes the session buffered with the head
 * first, then makes one socket receive per block, counting down mRemaining so it never reads past
 * the length. HasMore receives the next block into memory offered through ReceiveNextInto, or else
 * into the body's own block. Take hands that block out, and End classifies how the body ended from
 * mFailed, mRemaining and the output position.
 */
#include "updatemanager/src/resources/FixedLengthBody.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/StreamSocket.h>

namespace Velmora::UpdateManager
{
FixedLengthBody::FixedLengthBody(Poco::Net::HTTPClientSession& session, std::int64_t length, std::int64_t end)
    : mSession(session), mBuffered(0), mRemaining(std::max<std::int64_t>(length, 0)), mEnd(end)
{
    session.drainBuffer(mBuffered);
}

bool FixedLengthBody::HasMore()
{
    // A block received but not yet taken is reported again, so HasMore can be called repeatedly
    // before Take.
    if (mPending > 0)
        return true;
    // An offer is used once; without one, the kBlockSize block is made on first need and reused.
    char* data = std::exchange(mOffered, nullptr);
    std::size_t size = std::exchange(mOfferedSize, 0);
    if (data == nullptr)
    {
        if (!mBlock)
            mBlock.reset(new char[kBlockSize]);
        data = mBlock.get();
        size = kBlockSize;
    }
    mPendingData = data;
    mPending = Receive(data, size);
    return mPending > 0;
}

std::string_view FixedLengthBody::Take()
{
    HasMore();
    return {mPendingData, std::exchange(mPending, 0)};
}

void FixedLengthBody::ReceiveNextInto(char* data, std::size_t size)
{
    // An offer made while a block is pending is dropped, because that block already sits in other
    // memory.
    if (mPending > 0)
        return; // the next block is in hand already
    mOffered = size > 0 ? data : nullptr;
    mOfferedSize = size;
}

BodyEnd FixedLengthBody::End(std::int64_t position) const
{
    const bool closed = !mFailed;
    if (closed && mRemaining == 0)
        return BodyEnd::kComplete;
    // Example with mEnd 1000: a broken connection at position 600 is a cut, and at 1000 or beyond
    // it is a mismatch. A closed connection short of the length is a cut.
    return closed || position < mEnd ? BodyEnd::kCut : BodyEnd::kMismatch;
}

std::size_t FixedLengthBody::Receive(char* data, std::size_t size)
{
    if (mFailed || mRemaining == 0)
        return 0;
    // Capped at INT_MAX because receiveBytes takes an int length.
    size = static_cast<std::size_t>(std::min<std::int64_t>({static_cast<std::int64_t>(size), mRemaining, INT_MAX}));
    // A block holds buffered bytes or socket bytes, never both.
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
        // Only a negative count marks the connection broken; 0 is a close by the peer and leaves
        // mFailed false.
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

} // namespace Velmora::UpdateManager
