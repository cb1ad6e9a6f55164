/*
 * Runs one HTTP GET per Setup. The URL gets a scheme, the session is matched to the origin, the
 * request is sent and its head is read, and redirect answers loop back through DecideRedirect
 * until a final status arrives. SendRequest turns that status into mSucceeded, mResult and a
 * BodyReader. On a resumed transfer it records the validator and checks that a 206 starts at the
 * offset, asking again from byte 0 when it does not. The caller then pulls the body with
 * HasBytesToRead and Read, which advance mPosition and the progress, and the body's end decides
 * the final result. Atomic fields let another thread read progress, position and lengths while
 * this runs.
 */
#include "updatemanager/src/resources/HttpClient.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/FixedLengthBody.h"
#include "updatemanager/src/resources/RedirectPolicy.h"
#include "updatemanager/src/resources/SessionFactory.h"
#include "updatemanager/src/resources/StreamedBody.h"

namespace Velmora::UpdateManager
{
namespace
{
// Compares only the first prefix.size() characters, ignoring case; a text shorter than the prefix
// never matches.
bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Poco::icompare(text, 0, prefix.size(), prefix) == 0;
}

// Plain HTTP unless the URL asks for https itself.
std::string WithScheme(const std::string& url)
{
    if (StartsWithNoCase(url, "http:/") || StartsWithNoCase(url, "https:/"))
        return url;
    return "http://" + url;
}

// The path and query of an absolute URL, or of a reference that is an absolute path, as
// written: decoding and encoding them again could change the text a signed link signed.
// Empty for other references and for text that cannot go into a request line as it is.
std::string WrittenTarget(const std::string& reference)
{
    std::string::size_type start = 0;
    const std::string::size_type schemeEnd = reference.find("://");
    if (schemeEnd != std::string::npos && schemeEnd < reference.find_first_of("/?#"))
        start = reference.find_first_of("/?#", schemeEnd + 3);
    else if (reference.rfind('/', 0) != 0 || reference.rfind("//", 0) == 0)
        return {};
    std::string target =
        start == std::string::npos ? std::string() : reference.substr(start, reference.find('#', start) - start);
    if (target.empty() || target[0] != '/')
        target.insert(0, "/");
    // Any space, control byte, or byte of 0x7f and above makes the result empty, and SendRequest
    // then falls back to the URI's own path and query.
    const bool printable = std::all_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    return printable ? target : std::string();
}

// Accepts only digits that fill the whole text and fit in int64; from_chars into an unsigned value
// rejects a sign, and "*" fails, leaving total untouched.
bool ParseTotal(const std::string& text, std::int64_t& total)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || last != end ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    total = static_cast<std::int64_t>(value);
    return true;
}
} // namespace

std::string WithoutPassword(const std::string& url)
{
    const std::string::size_type schemeEnd = url.find("://");
    const std::string::size_type authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::string::size_type authorityEnd = url.find_first_of("/?#", authorityStart);
    const std::string::size_type at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
    if (at == std::string::npos || at < authorityStart)
        return url;
    // A colon found only after the '@' belongs to a port, not a password, so the URL is returned
    // unchanged.
    const std::string::size_type colon = url.find(':', authorityStart);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + url.substr(at);
}

// The first session has no host, so PrepareSession replaces it on the first Setup.
HttpClient::HttpClient(NetworkSettings settings)
    : mSettings(std::move(settings)), mSession(std::make_unique<Poco::Net::HTTPClientSession>())
{
}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::StartingAt(std::int64_t offset)
{
    mStartOffset = offset;
    return *this;
}

HttpClient& HttpClient::Expecting(std::int64_t size)
{
    mExpectedSize = size;
    return *this;
}

// Every field an earlier transfer set is reset first, so the getters never mix two transfers;
// mStartOffset and mExpectedSize stay as the caller set them.
HttpClient& HttpClient::Setup(const std::string& url)
{
    mResult = kNone;
    mStatus = 0;
    mReason.clear();
    mProgress = 0.0;
    mSucceeded = false;
    EndBody();
    // Counters of an earlier transfer say nothing about this one.
    mContentLength = -1;
    // Position counts resource bytes, so it begins at the offset asked for.
    mPosition = mStartOffset.load();
    // A resumed transfer asks for the rest only of the resource that gave the first part.
    mIfRange = mValidator.url == url ? mValidator.value : std::string();

    // A URL Poco cannot parse ends the transfer as kConnectionFailed before any connection is
    // made.
    Poco::URI uri;
    try
    {
        uri = Poco::URI(WithScheme(url));
    }
    catch (const Poco::Exception& e)
    {
        Log()->buildLog("web", eLogError, "Invalid request URL ", WithoutPassword(url), ": ", e.displayText());
        mResult = kConnectionFailed;
        return *this;
    }
    Log()->buildLog("web", eLogDebug, "Request URI: ", WithoutPassword(uri.toString()));

    // Used by both exception paths: it drops any body and resets the session so the next Setup
    // starts on a fresh connection.
    const auto connectionFailed = [&](const std::string& reason) {
        Log()->buildLog("web", eLogError, "Error connecting to ", WithoutPassword(url), ": ", reason);
        mSucceeded = false;
        EndBody();
        mSession->reset();
        mResult = kConnectionFailed;
    };
    // Built from the URL's text rather than from the parsed URI, so the path and query reach the
    // server byte for byte.
    std::string target = WrittenTarget(WithScheme(url));
    OriginCredentials credentials = CredentialsFor(uri);
    // Each URI requested during this Setup is collected here and handed to DecideRedirect along
    // with the next Location.
    std::set<std::string> visited{uri.toString()};
    for (;;)
    {
        std::string location;
        try
        {
            PrepareSession(uri);
            location = SendRequest(uri, target, credentials);
        }
        catch (const Poco::Exception& e)
        {
            // A support person must know whether the proxy or the server failed.
            const std::string& proxy = mSession->getProxyHost();
            connectionFailed(DescribeConnectionFailure(e, uri.getHost()) +
                             (proxy.empty() ? ""
                                            : " (through the proxy " + proxy + ":" +
                                                  std::to_string(mSession->getProxyPort()) + ")"));
            return *this;
        }
        catch (const std::exception& e)
        {
            connectionFailed(e.what());
            return *this;
        }
        // Any status that is not a redirect ends the loop; SendRequest has already recorded in
        // mSucceeded whether it was accepted.
        if (!IsRedirectStatus(mStatus))
        {
            // Pairs the validator SendRequest stored with the URL the caller gave, not the
            // redirected one, so a later Setup of that URL can resume with If-Range.
            if (mStatus == 200 || mStatus == 206)
                mValidator.url = url; // its value came with the answer
            return *this;
        }

        // The body of a redirect is never the resource: drop it with its connection.
        EndBody();
        mSession->reset();
        // An empty refusal means the redirect is followed, with redirect.next and the credentials
        // DecideRedirect chose for it.
        const RedirectDecision redirect = DecideRedirect(uri, location, visited, credentials);
        if (!redirect.refusal.empty())
        {
            Log()->buildLog("web", eLogError, "Redirect from ", WithoutPassword(uri.toString()),
                            " not followed: ", redirect.refusal);
            mResult = kFailed;
            return *this;
        }
        uri = redirect.next;
        // A relative Location that is not an absolute path gives an empty target, so SendRequest
        // uses the path of redirect.next.
        target = WrittenTarget(location);
        visited.insert(uri.toString());
        credentials = redirect.credentials;
        Log()->buildLog("web", eLogDebug, "Redirected to ", WithoutPassword(uri.toString()));
    }
}

void HttpClient::PrepareSession(const Poco::URI& uri)
{
    const bool secure = uri.getScheme() == "https";
    const bool sessionSecure = dynamic_cast<Poco::Net::HTTPSClientSession*>(mSession.get()) != nullptr;
    // The session is kept only when scheme, host and port all match; the session's type tells a
    // TLS session from a plain one.
    if (secure == sessionSecure && uri.getHost() == mSession->getHost() && uri.getPort() == mSession->getPort())
        return;
    // Another origin gets a session of its own: a TLS socket keeps the name it first
    // connected to for SNI and the certificate check, even after a reset.
    mSession = MakeSession(uri, mSettings);
}

std::string HttpClient::SendRequest(const Poco::URI& uri, std::string target, const OriginCredentials& credentials)
{
    // An empty target means WrittenTarget refused the text, so the parsed URI's path is used, and
    // "/" when that is empty too.
    if (target.empty())
        target = uri.getPathAndQuery();
    if (target.empty())
        target = "/";
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);

    if (credentials.present)
    {
        Log()->buildLog("web", eLogDebug, "Authenticate with ", credentials.user);
        Poco::Net::HTTPBasicCredentials(credentials.user, credentials.password).authenticate(request);
    }
    request.set("User-Agent", mSettings.userAgent);
    // The body is written and hashed as it comes: a compressed one would be neither the file nor its size.
    request.set("Accept-Encoding", "identity");
    // Example: offset 1000 sends "Range: bytes=1000-"; If-Range is added only when a validator was
    // kept for this same URL.
    if (mStartOffset > 0)
    {
        request.set("Range", "bytes=" + std::to_string(mStartOffset.load()) + "-");
        if (!mIfRange.empty())
            request.set("If-Range", mIfRange);
    }

    mSession->sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& stream = mSession->receiveResponse(response);
    // No usable head arrived: no body reader is made and the connection is dropped.
    if (stream.fail())
    {
        mSucceeded = false;
        mSession->reset();
        mResult = kConnectionFailed;
        return {};
    }

    if (Log()->IsEnabled("web", eLogDebug))
    {
        std::ostringstream head;
        // A copy is logged so the Location can be masked without changing the answer used below.
        Poco::Net::HTTPResponse logged(response);
        if (logged.has("Location"))
            logged.set("Location", WithoutPassword(logged.get("Location")));
        logged.write(head);
        Log()->buildLog("web", eLogDebug, "Response Header: ", head.str());
    }

    // getContentLength64 gives -1 when the head has no Content-Length; that -1 reaches
    // GetTotalLenght and the choice of body reader below.
    mContentLength = response.getContentLength64();
    mStatus = response.getStatus();
    mReason = response.getReason();
    if (IsRedirectStatus(mStatus))
        return response.get("Location", "");
    if (mStatus == 200 || mStatus == 206)
        mValidator.value = ValidatorOf(response);
    // Example: asked from 1000, the server sends 200 with 5000 bytes; offset and position drop to
    // 0 and the total becomes 5000.
    if (mStatus == 200)
    {
        // The range was not honoured: this is the whole resource.
        mStartOffset = 0;
        mPosition = 0;
    }
    // The retry below sends no Range because mStartOffset is then 0, so this recursion happens at
    // most once.
    if (mStatus == 206 && mStartOffset > 0)
    {
        const std::string problem = RangeProblem(response);
        if (!problem.empty())
        {
            // Appending it would splice two parts that do not meet: the whole resource is asked for.
            Log()->buildLog("web", eLogWarning, "Range answer of ", WithoutPassword(uri.toString()), " refused (",
                            problem, "): requesting it from the start");
            EndBody();
            mSession->reset();
            mStartOffset = 0;
            mPosition = 0;
            return SendRequest(uri, target, credentials);
        }
    }
    switch (mStatus)
    {
    case 200:
    case 201:
    case 202:
    case 206:
        mSucceeded = true;
        break;
    case 416:
    {
        mSucceeded = false;
        const std::string& range = response.get("Content-Range");
        const std::string::size_type slash = range.rfind('/');
        // With no total to read, the answer stays unaccepted and mResult is left untouched.
        if (slash == std::string::npos)
            break;
        std::int64_t total = 0;
        if (!ParseTotal(range.substr(slash + 1), total))
        {
            Log()->buildLog("web", eLogError, "Bad response header: Content-Range: ", range);
            mResult = kFailed;
            break;
        }
        mContentLength = total - mStartOffset;
        mSucceeded = mContentLength == 0;
        break;
    }
    default:
        Log()->buildLog("web", eLogError, "The server answered ", mStatus, " ", mReason, " for ",
                        WithoutPassword(uri.toString()));
        mSucceeded = false;
        break;
    }
    const std::string encoding = response.get("Content-Encoding", "identity");
    // Checked only on an accepted answer; a missing header counts as identity, and the comparison
    // ignores case.
    if (mSucceeded && Poco::icompare(encoding, "identity") != 0)
    {
        Log()->buildLog("web", eLogError, "The body of ", WithoutPassword(uri.toString()),
                        " arrived compressed (Content-Encoding: ", encoding,
                        ") although it was asked for uncompressed; it cannot be used");
        mSucceeded = false;
        mResult = kFailed;
        EndBody();
        mSession->reset();
        return {};
    }
    // The resource offset where the body should stop, for example 1000 + 4000 = 5000.
    const std::int64_t end = mStartOffset + mContentLength;
    // A known length without chunking gets a FixedLengthBody; chunked, unknown-length and
    // unaccepted answers get a StreamedBody, which also receives mExpectedSize.
    if (mSucceeded && !response.getChunkedTransferEncoding() && mContentLength >= 0)
        mBody = std::make_unique<FixedLengthBody>(*mSession, mContentLength, end);
    else
        mBody = std::make_unique<StreamedBody>(stream, *mSession, mContentLength, end, mExpectedSize);
    UpdateProgress();
    return {};
}

std::string HttpClient::ValidatorOf(const Poco::Net::HTTPResponse& response)
{
    // A weak entity tag cannot vouch for bytes: the date is the next best.
    const std::string& tag = response.get("ETag", "");
    // A tag starting with "W/" is weak and skipped; the result is empty when neither header is
    // present, and then no If-Range is sent.
    if (!tag.empty() && tag.rfind("W/", 0) != 0)
        return tag;
    return response.get("Last-Modified", "");
}

std::string HttpClient::RangeProblem(const Poco::Net::HTTPResponse& response) const
{
    const std::string& tag = response.get("ETag", "");
    // Tags are compared only when If-Range holds an entity tag, which starts with a quote; a date
    // validator is not compared here.
    if (!mIfRange.empty() && mIfRange.front() == '"' && !tag.empty() && tag != mIfRange)
        return "entity tag " + tag + " instead of " + mIfRange;
    // Without a Content-Range nothing says where the part starts: it is taken as asked.
    if (!response.has("Content-Range"))
        return {};
    const std::string& range = response.get("Content-Range");
    std::int64_t first = -1;
    const std::string::size_type dash = range.find('-');
    // Example: "bytes 1000-4999/5000" yields "1000" from the text between "bytes " and the dash;
    // any other form is refused.
    if (range.rfind("bytes ", 0) != 0 || dash == std::string::npos || !ParseTotal(range.substr(6, dash - 6), first))
        return "Content-Range " + range + " not understood";
    // A part starting anywhere else, even earlier, would be appended at the wrong place in the
    // output.
    if (first != mStartOffset)
        return "it starts at byte " + std::to_string(first) + " instead of " + std::to_string(mStartOffset.load());
    return {};
}

bool HttpClient::HasSetupSucceeded() const
{
    return mSucceeded;
}

bool HttpClient::HasBytesToRead()
{
    // No body means none was made or it already ended; the result set at that point stays.
    if (!mBody)
        return false;
    if (mBody->HasMore())
        return true;
    // The body's end is judged once, with the output position, and mapped onto the transfer
    // result.
    switch (mBody->End(mPosition))
    {
    case BodyEnd::kComplete:
        mResult = kFinished;
        break;
    case BodyEnd::kCut:
        mResult = kInterrupted; // the rest can be asked for again
        break;
    case BodyEnd::kMismatch:
        mResult = kFailed;
        break;
    }
    // The connection is kept for another request only after a complete body; every other end
    // resets it.
    if (mResult != kFinished)
        mSession->reset();
    // Dropping the body makes later calls return false at once without judging the end again.
    mBody.reset();
    return false;
}

std::int64_t HttpClient::Read(std::ostream& output)
{
    const std::string_view block = mBody ? mBody->Take() : std::string_view();
    if (!block.empty())
    {
        output.write(block.data(), static_cast<std::streamsize>(block.size()));
        // The position is the output's own write position, so it matches the resource only when
        // the output stood at the start offset; a failed write makes it -1.
        mPosition = output.fail() ? -1 : static_cast<std::int64_t>(output.tellp());
        UpdateProgress();
    }
    return static_cast<std::int64_t>(block.size());
}

void HttpClient::ReceiveNextInto(char* data, std::size_t size)
{
    if (mBody)
        mBody->ReceiveNextInto(data, size);
}

void HttpClient::Cancel()
{
    // mResult is left as it was, so GetResult still reports the state from before the cancel.
    EndBody();
    mSession->reset();
}

void HttpClient::EndBody()
{
    mBody.reset();
}

void HttpClient::UpdateProgress()
{
    // Unknown or empty lengths, and a failed output (-1), leave the progress at 0.
    const std::int64_t announced = GetTotalLenght();
    // Example: no announced length, expected 8000 and position 2000 give 0.25; offset 1000 plus
    // length 3000 with position 2000 give 0.5.
    const std::int64_t total = announced < 0 ? mExpectedSize.load() : announced;
    const double fraction = total > 0 ? static_cast<double>(mPosition) / static_cast<double>(total) : 0.0;
    mProgress = std::clamp(fraction, 0.0, 1.0);
}

double HttpClient::GetProgress() const
{
    return mProgress;
}

std::int64_t HttpClient::GetTotalLenght() const
{
    // The length is read once, so the test and the sum below use the same value while another
    // thread may run Setup.
    const std::int64_t length = mContentLength;
    return length < 0 ? -1 : mStartOffset + length;
}

std::int64_t HttpClient::GetStartOffset() const
{
    return mStartOffset;
}

std::int64_t HttpClient::GetPosition() const
{
    return mPosition;
}

int HttpClient::GetResult() const
{
    return mResult;
}

int HttpClient::GetStatus() const
{
    return mStatus;
}

std::string HttpClient::GetReason() const
{
    return mReason;
}
} // namespace Velmora::UpdateManager
