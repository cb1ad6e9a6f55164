#include "updatemanager/src/resources/StreamedBody.h"

#include <algorithm>
#include <string>
#include <utility>

#include <Poco/Net/HTTPClientSession.h>

namespace Velmora::UpdateManager
{
StreamedBody::StreamedBody(std::istream& stream, Poco::Net::HTTPClientSession& session, std::int64_t length,
                           std::int64_t end, std::int64_t expectedSize)
    : mStream(stream), mSession(session), mLength(length), mEnd(end), mExpectedSize(expectedSize)
{
}

bool StreamedBody::ReachedAnnouncedLength() const
{
    return mLength >= 0 && mTaken >= mLength;
}

bool StreamedBody::HasMore()
{
    if (ReachedAnnouncedLength())
        return false;
    // Peeking notices the end of the body before the caller asks for a chunk that is not there.
    if (mStream.good())
        mStream.peek();
    if (mStream.good())
        return true;
    mClosed = mStream.eof();
    return false;
}

std::string_view StreamedBody::Take()
{
    // Takes only what the stream holds, refilling it in between: a reset met in the middle of
    // one large read would lose the bytes that read had taken already.
    char* const data = mOffered != nullptr ? std::exchange(mOffered, nullptr) : mChunk;
    const auto room = static_cast<std::streamsize>(data == mChunk ? kChunkSize : std::min(kChunkSize, mOfferedSize));
    std::streamsize count = 0;
    while (count < room)
    {
        std::streamsize held = mStream.rdbuf()->in_avail();
        if (held <= 0 && mStream.peek() != std::char_traits<char>::eof())
            held = mStream.rdbuf()->in_avail();
        if (held <= 0)
            break;
        mStream.read(data + count, std::min(held, room - count));
        count += mStream.gcount();
    }
    if (mStream.bad())
        mSession.reset();
    mTaken += count;
    return {data, static_cast<std::size_t>(count)};
}

void StreamedBody::ReceiveNextInto(char* data, std::size_t size)
{
    mOffered = size > 0 ? data : nullptr;
    mOfferedSize = size;
}

BodyEnd StreamedBody::End(std::int64_t position) const
{
    if (ReachedAnnouncedLength())
        return BodyEnd::kComplete;
    const bool announced = mLength >= 0;
    if (mClosed && !announced && position >= mExpectedSize)
        return BodyEnd::kComplete;
    return mClosed || !announced || position < mEnd ? BodyEnd::kCut : BodyEnd::kMismatch;
}
} // namespace Velmora::UpdateManager
