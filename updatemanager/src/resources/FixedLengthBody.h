#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <Poco/Buffer.h>

#include "updatemanager/src/resources/BodyReader.h"

namespace Poco::Net
{
class HTTPClientSession;
} // namespace Poco::Net

namespace Velmora::UpdateManager
{
// The body of a response with a Content-Length, read straight from the session's
// connection in blocks of up to kBlockSize bytes (or of the size of the memory offered for
// a block): first the bytes the session buffered with the response head, then the socket,
// one receive call per block, never beyond the announced length. (POCO's own body stream
// goes through a 4 KiB buffer: one receive call per 4 KiB.) It is complete once the
// announced length arrived; it is cut when the peer closes the connection before, or when
// the connection breaks (reset, time-out, TLS failure) while the output has not reached
// the body's end.
// The session must outlive the body and must not be used for another request meanwhile.
class FixedLengthBody : public BodyReader
{
public:
    // Takes over what the session has buffered beyond the head. length is the
    // Content-Length; end is where the body ends in the resource (its start plus length).
    FixedLengthBody(Poco::Net::HTTPClientSession& session, std::int64_t length, std::int64_t end);

    bool HasMore() override;
    std::string_view Take() override;
    void ReceiveNextInto(char* data, std::size_t size) override;
    BodyEnd End(std::int64_t position) const override;

    // Large blocks keep the receive calls few; a stop request between blocks still takes
    // effect after one block, which is also what one receive call brings on a slow line.
    static constexpr std::size_t kBlockSize = 1024 * 1024;

private:
    // Up to size bytes of the body into data: what one receive call brings. 0 when the
    // body is complete, the peer closed the connection, or the connection broke (mFailed).
    std::size_t Receive(char* data, std::size_t size);

    Poco::Net::HTTPClientSession& mSession;
    Poco::Buffer<char> mBuffered;
    std::size_t mBufferedUsed = 0;
    std::int64_t mRemaining;
    const std::int64_t mEnd;
    bool mFailed = false;
    std::unique_ptr<char[]> mBlock; // the body's own memory, made when first needed
    // Memory offered for the next block; null when none is.
    char* mOffered = nullptr;
    std::size_t mOfferedSize = 0;
    const char* mPendingData = nullptr;
    std::size_t mPending = 0; // bytes received at mPendingData and not yet taken
};
} // namespace Velmora::UpdateManager
