#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Velmora::Testing
{
// What the server answers for one path. Every answer closes the connection after it.
struct HttpReply
{
    enum class Framing
    {
        kContentLength,   // "Content-Length" from announcedLength, or the body's size
        kNoContentLength, // no length: the body ends when the connection closes
        kChunked,         // "Transfer-Encoding: chunked", the body in chunks of chunkSize
    };

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // sent as given, e.g. "Content-Range"
    Framing framing = Framing::kContentLength;
    std::int64_t announcedLength = -1; // Content-Length to announce instead of the body's size
    std::size_t chunkSize = 1000;
    // Close (FIN) after this many body bytes as sent on the wire. With ServeFile every answer is
    // cut anew, counted from the range's start: each resumed request gets that many more bytes.
    std::optional<std::size_t> cutAfter;
    // End the cut connection with a TCP reset instead of a close, once the client has every byte sent.
    bool resetOnCut = false;
    std::optional<std::size_t> stallAfter; // after this many wire bytes of the body, wait for ReleaseStalls or Stop
    // After this many wire bytes of the body, send the rest one byte every trickleDelay (until Stop).
    std::optional<std::size_t> trickleAfter;
    std::chrono::milliseconds trickleDelay{100};

    // A redirect answer (301, 302, 303, 307, 308) to location, with a body of its own.
    static HttpReply Redirect(int status, const std::string& location);
};

// One request as the server read it.
struct RecordedRequest
{
    std::string method;
    std::string target; // path and query as sent
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint16_t clientPort = 0;

    bool HasHeader(const std::string& name) const;
    // The header's value, empty when absent (names compare without regard to case).
    std::string Header(const std::string& name) const;
};

// A request a strict server expects: its method and target, the headers that matter and
// how many times in a row it comes. Built as Get("/f").With("Range", "bytes=10-").Times(2).
class ExpectedRequest
{
public:
    // target: path and query as sent.
    ExpectedRequest(std::string method, std::string target);

    // The request carries the header with exactly this value (names compare without regard to case).
    ExpectedRequest With(const std::string& name, const std::string& value) const;
    // The request does not carry the header.
    ExpectedRequest Without(const std::string& name) const;
    // A transfer from the offset, as the update library asks for it: with the open range
    // "bytes=offset-" after a positive offset, without a Range header from byte 0.
    ExpectedRequest FromOffset(std::int64_t offset) const;
    // The request comes this many times in a row (once unless told).
    ExpectedRequest Times(std::size_t count) const;

    bool Matches(const RecordedRequest& request) const;
    std::size_t Count() const { return mCount; }
    // E.g. "GET /f with Range: bytes=10-, without Authorization".
    std::string Describe() const;

private:
    std::string mMethod;
    std::string mTarget;
    std::vector<std::pair<std::string, std::optional<std::string>>> mHeaders; // no value: absent
    std::size_t mCount = 1;
};

// A GET of the target (path and query as sent).
ExpectedRequest Get(const std::string& target);

// Certificate and key (PEM files) for a server that speaks TLS.
struct TlsIdentity
{
    std::string certificateFile;
    std::string privateKeyFile;
};

// The loopback address a plain server listens on.
enum class LoopbackAddress
{
    kIpv4, // 127.0.0.1
    kIpv6, // ::1
};

// An HTTP server on 127.0.0.1 (or ::1) with a port of the system's choice, running in this
// process from construction until Stop or destruction. Paths not scripted get 404.
//
// Strict mode, for tests that care which requests are made: from the first Expect (or
// ExpectNoRequests) until VerifyRequests, the requests must come as declared, in that
// order. A request that matches a declaration still waiting gets the answer scripted for
// its path, and the declarations before that one can no longer be met; any other request
// gets 500 instead. VerifyRequests, which the destructor calls, fails the running test
// for each request that matched no declaration (at the line where strict mode began) and
// for each declaration not met (at the line of that declaration).
class LoopbackHttpServer
{
public:
    LoopbackHttpServer();
    explicit LoopbackHttpServer(const TlsIdentity& identity);
    // Plain HTTP on the given loopback address only.
    explicit LoopbackHttpServer(LoopbackAddress address);
    ~LoopbackHttpServer();

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Releases stalled answers, stops accepting and joins every connection.
    void Stop();
    // After Stop: listens again on the same port, with the same scripts and records.
    void Restart();

    std::uint16_t Port() const;
    // "127.0.0.1:port", "[::1]:port" on IPv6, or "localhost:port" with TLS (the name the test
    // certificates carry).
    std::string HostPort() const;
    // Scheme, host and port followed by the target, e.g. Url("/a?b=1").
    std::string Url(const std::string& target) const;

    // Answers requests for the path (without query) with the reply.
    void Script(const std::string& path, HttpReply reply);
    // Serves the file's current bytes with Range support: "bytes=N-" and "bytes=N-M" give 206
    // with Content-Range, an offset at or past the end gives 416 with "bytes */size".
    // The faults of the reply (framing, cut, reset, stall) apply to these answers.
    void ServeFile(const std::string& path, const boost::filesystem::path& file, HttpReply faults = {});

    // Declares the next request in strict mode.
    void Expect(const ExpectedRequest& request, std::source_location where = std::source_location::current());
    // Strict mode with no request declared (yet).
    void ExpectNoRequests(std::source_location where = std::source_location::current());
    // Reports to the running test what strict mode found since it began, and ends it: later
    // requests are answered as scripted until the next declaration. Does nothing outside strict mode.
    void VerifyRequests();

    // Every request, strict or not, in the order read.
    std::vector<RecordedRequest> Requests() const;
    // Lets every stalled answer go on.
    void ReleaseStalls();

private:
    struct State;
    class Handler;
    class Factory;

    void Start(std::uint16_t port);

    std::shared_ptr<State> mState;
    std::uint16_t mPort = 0;
    bool mSecure = false;
    TlsIdentity mIdentity;
    LoopbackAddress mAddress = LoopbackAddress::kIpv4;
    struct Runtime;
    std::unique_ptr<Runtime> mRuntime;
};

// A port on 127.0.0.1 on which nothing listens.
std::uint16_t ClosedPort();
} // namespace Velmora::Testing
