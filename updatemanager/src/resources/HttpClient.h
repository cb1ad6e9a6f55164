#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "updatemanager/src/resources/NetworkSettings.h"

namespace Poco
{
class URI;
namespace Net
{
class HTTPClientSession;
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Velmora::UpdateManager
{
class BodyReader;
struct OriginCredentials;

// Result of the last transfer of an HttpClient. The numbers are shared with callers.
enum HttpResult : int
{
    kNone = 0,
    kFinished = 1,
    kFailed = 3,
    kInterrupted = 4,
    kConnectionFailed = 5,
};

// The URL as it may appear in a log line: a password in its user information is left out.
std::string WithoutPassword(const std::string& url);

// One HTTP GET at a time over a client session reused while the origin stays the same
// (see SessionFactory for TLS and proxies); the body is handed to the
// caller's stream block by block, and ends as its BodyReader says: a body with a
// Content-Length as a FixedLengthBody, other bodies as a StreamedBody.
// A transfer resumed from an offset sends If-Range with the validator of the earlier
// answer for the same URL; a 206 that does not start at the offset is not appended: the
// resource is asked for again from the start, which the caller sees as a 200 answer.
// Every request carries the settings' User-Agent and "Accept-Encoding: identity"; a body
// that arrives compressed all the same is refused (kFailed) with a log line that says so.
// An answer of a status not accepted is logged with its status code and reason phrase.
// Redirects are followed as DecideRedirect says, with the credentials CredentialsFor gives;
// a redirect's own body is never handed on.
//
// Calling order: optionally StartingAt; Setup; if HasSetupSucceeded, Read while
// HasBytesToRead (each optionally after ReceiveNextInto); then GetResult. progress, position and the lengths may be
// read from another thread while a transfer runs.
class HttpClient
{
public:
    // The settings say how servers are reached (proxies, time-out); by default, as the
    // environment of the process says.
    explicit HttpClient(NetworkSettings settings = NetworkSettings::FromEnvironment());
    virtual ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // An offset greater than 0 makes the next Setup ask for an open range from it.
    HttpClient& StartingAt(std::int64_t offset);
    // The size the whole resource is known to have from elsewhere (0: unknown). An answer
    // that announces no length is measured against it: for the progress, and a body that
    // ends before it is cut short, not complete (the size as it was at Setup). Kept until
    // called again.
    HttpClient& Expecting(std::int64_t size);
    // Sends the GET and reads the response head, following redirects. A URL without
    // "http:/" in front is taken as plain HTTP; "https:/" URLs go over TLS with
    // certificate checks. Progress and lengths start afresh for each transfer.
    HttpClient& Setup(const std::string& url);

    bool HasSetupSucceeded() const;
    bool HasBytesToRead();
    std::int64_t Read(std::ostream& output);
    // Offers memory for the body's next block, before HasBytesToRead: the block is received
    // there and Read writes it to the output from there (see BodyReader::ReceiveNextInto).
    void ReceiveNextInto(char* data, std::size_t size);
    // Drops the rest of the current body and closes the connection.
    void Cancel();

    double GetProgress() const;
    // The size of the whole resource; -1 when the response announced no length.
    std::int64_t GetTotalLenght() const;
    // Where the current answer's body starts in the resource: the offset asked for, or 0
    // when the server sent the whole resource instead.
    std::int64_t GetStartOffset() const;
    std::int64_t GetPosition() const;
    int GetResult() const;
    // Status code of the last response head; 0 when no head arrived.
    int GetStatus() const;
    // Reason phrase of the last response head, as the server sent it; empty when no head arrived.
    std::string GetReason() const;

private:
    // Points the session at the URI's origin; a new origin gets a new session.
    void PrepareSession(const Poco::URI& uri);
    // Sends one GET of target (the URI's own path and query when empty) and reads its
    // head; returns the Location of a redirect answer.
    std::string SendRequest(const Poco::URI& uri, std::string target, const OriginCredentials& credentials);
    // The validator of an answer for If-Range: a strong entity tag, else the Last-Modified date.
    static std::string ValidatorOf(const Poco::Net::HTTPResponse& response);
    // Why a 206 answer cannot be appended at the offset asked for; empty when it can.
    std::string RangeProblem(const Poco::Net::HTTPResponse& response) const;
    void EndBody();
    void UpdateProgress();

    const NetworkSettings mSettings;
    std::unique_ptr<Poco::Net::HTTPClientSession> mSession;
    std::unique_ptr<BodyReader> mBody; // of the current answer; null once it ended
    std::atomic<double> mProgress{0.0};
    std::atomic<std::int64_t> mPosition{0};
    int mResult = kNone;
    bool mSucceeded = false;
    std::atomic<std::int64_t> mContentLength{0};
    std::atomic<std::int64_t> mStartOffset{0};
    std::atomic<std::int64_t> mExpectedSize{0};
    int mStatus = 0;
    // The validator of the last 200 or 206 answer, and the URL given to Setup for it.
    struct Validator
    {
        std::string url;
        std::string value;
    };
    Validator mValidator;
    std::string mIfRange; // sent with the Range of the current transfer; empty: none
    std::string mReason;
};
} // namespace Velmora::UpdateManager
