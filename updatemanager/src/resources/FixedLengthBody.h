#pragma once

#include <cstddef>
#include <cstdint>

#include <Poco/Buffer.h>

namespace Poco::Net
{
class HTTPClientSession;
} // namespace Poco::Net

namespace Velmora::UpdateManager
{
// The body of a response with a Content-Length, read straight from the session's
// connection in blocks as large as the caller asks for: first the bytes the session
// buffered with the response head, then the socket, one receive call per block.
// (POCO's own body stream goes through a 4 KiB buffer: one receive call per 4 KiB.)
// The session must outlive the body and must not be used for another request meanwhile.
class FixedLengthBody
{
public:
    // Takes over what the session has buffered beyond the head; length is the Content-Length.
    FixedLengthBody(Poco::Net::HTTPClientSession& session, std::int64_t length);

    // Up to size bytes of the body into data: what one receive call brings, never beyond
    // the announced length. 0 when the body is complete, the peer closed the connection,
    // or the connection broke (then Failed is true).
    std::size_t Receive(char* data, std::size_t size);

    // The connection broke (reset, timeout, TLS failure), as opposed to an orderly end.
    bool Failed() const;
    // Bytes of the announced length not received yet: more than 0 after Receive gave 0
    // means the body ended early.
    std::int64_t Remaining() const;

private:
    Poco::Net::HTTPClientSession& mSession;
    Poco::Buffer<char> mBuffered;
    std::size_t mBufferedUsed = 0;
    std::int64_t mRemaining;
    bool mFailed = false;
};
} // namespace Velmora::UpdateManager
