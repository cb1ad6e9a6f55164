#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string_view>

#include "updatemanager/src/resources/BodyReader.h"

namespace Poco::Net
{
class HTTPClientSession;
} // namespace Poco::Net

namespace Velmora::UpdateManager
{
// The body of a response read through the session's body stream: a chunked one, or one
// that runs to the end of the connection, in blocks of up to kChunkSize bytes (or of the
// size of the memory offered for a block, when smaller).
// With an announced length (a chunked body may announce one too) the body ends after that
// many bytes and is complete; otherwise it ends with the stream, and is complete when the
// stream ended in order with the caller's output at or beyond the size the resource is
// expected to have. Any other end cuts it. A connection that breaks is closed at once.
// The session must outlive the body and must not be used for another request meanwhile.
class StreamedBody : public BodyReader
{
public:
    // length: the announced length, -1 when none; end: where the body ends in the resource
    // (its start plus length); expectedSize: the size of the whole resource known from
    // elsewhere, 0 when unknown.
    StreamedBody(std::istream& stream, Poco::Net::HTTPClientSession& session, std::int64_t length, std::int64_t end,
                 std::int64_t expectedSize);

    bool HasMore() override;
    std::string_view Take() override;
    void ReceiveNextInto(char* data, std::size_t size) override;
    BodyEnd End(std::int64_t position) const override;

    // POCO's body stream fills a whole chunk before returning: a small one keeps the
    // progress and the stop checks of these bodies going.
    static constexpr std::size_t kChunkSize = 8192;

private:
    bool ReachedAnnouncedLength() const;

    std::istream& mStream;
    Poco::Net::HTTPClientSession& mSession;
    const std::int64_t mLength;
    const std::int64_t mEnd;
    const std::int64_t mExpectedSize;
    std::int64_t mTaken = 0;
    bool mClosed = false; // the stream ended in order, rather than broke
    char mChunk[kChunkSize];
    // Memory offered for the next block; null when none is.
    char* mOffered = nullptr;
    std::size_t mOfferedSize = 0;
};
} // namespace Velmora::UpdateManager
