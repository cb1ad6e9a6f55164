#include "updatemanager/src/resources/HttpClient.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <sstream>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/FixedLengthBody.h"

namespace Velmora::UpdateManager
{
namespace
{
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

// The URL as it may appear in a log line: a password in its user information is left out.
std::string WithoutPassword(const std::string& url)
{
    const std::string::size_type schemeEnd = url.find("://");
    const std::string::size_type authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::string::size_type authorityEnd = url.find_first_of("/?#", authorityStart);
    const std::string::size_type at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
    if (at == std::string::npos || at < authorityStart)
        return url;
    const std::string::size_type colon = url.find(':', authorityStart);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + url.substr(at);
}

// Certificates are checked against the system's CA store, host name included.
Poco::Net::Context::Ptr VerifyingContext()
{
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.loadDefaultCAs = true;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    return context;
}

std::unique_ptr<Poco::Net::HTTPClientSession> MakeSession(bool secure)
{
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (secure)
        session = std::make_unique<Poco::Net::HTTPSClientSession>(VerifyingContext());
    else
        session = std::make_unique<Poco::Net::HTTPClientSession>();
    session->setTimeout(Poco::Timespan(10, 0));
    return session;
}

bool ParseTotal(const std::string& text, std::int64_t& total)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || last != end || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    total = static_cast<std::int64_t>(value);
    return true;
}
} // namespace

HttpClient::HttpClient()
    : session(MakeSession(false)),
      buffer(new char[kBlockSize])
{
}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::StartingAt(std::int64_t offset)
{
    startOffset = offset;
    return *this;
}

HttpClient& HttpClient::Setup(const std::string& url)
{
    result = kNone;
    status = 0;
    progress = 0.0;
    bytesRead = 0;
    succeeded = false;
    EndBody();

    Poco::URI uri;
    try
    {
        uri = Poco::URI(WithScheme(url));
    }
    catch (const Poco::Exception& e)
    {
        Log()->buildLog("web", eLogError, "Invalid request URL ", WithoutPassword(url), ": ", e.displayText());
        result = kConnectionFailed;
        return *this;
    }
    Log()->buildLog("web", eLogDebug, "Request URI: ", WithoutPassword(uri.toString()));

    const auto connectionFailed = [&](const std::string& reason) {
        Log()->buildLog("web", eLogError, "Error connecting to ", WithoutPassword(url), ": ", reason);
        succeeded = false;
        EndBody();
        session->reset();
        result = kConnectionFailed;
    };
    try
    {
        PrepareSession(uri);
        SendRequest(uri);
    }
    catch (const Poco::Exception& e)
    {
        connectionFailed(e.displayText());
    }
    catch (const std::exception& e)
    {
        connectionFailed(e.what());
    }
    return *this;
}

void HttpClient::PrepareSession(const Poco::URI& uri)
{
    const bool secure = uri.getScheme() == "https";
    const bool sessionSecure = dynamic_cast<Poco::Net::HTTPSClientSession*>(session.get()) != nullptr;
    if (secure != sessionSecure)
        session = MakeSession(secure);
    if (uri.getHost() != session->getHost() || uri.getPort() != session->getPort())
    {
        session->reset();
        session->setHost(uri.getHost());
        session->setPort(uri.getPort());
    }
}

void HttpClient::SendRequest(const Poco::URI& uri)
{
    std::string target = uri.getPathAndQuery();
    if (target.empty())
        target = "/";
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);

    if (!uri.getUserInfo().empty())
    {
        std::string user;
        std::string password;
        Poco::Net::HTTPCredentials::extractCredentials(uri, user, password);
        Log()->buildLog("web", eLogDebug, "Authenticate with ", user);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
    }
    if (startOffset > 0)
        request.set("Range", "bytes=" + std::to_string(startOffset.load()) + "-");

    session->sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& stream = session->receiveResponse(response);
    if (stream.fail())
    {
        succeeded = false;
        session->reset();
        result = kConnectionFailed;
        return;
    }
    responseStream = &stream;

    if (Log()->IsEnabled("web", eLogDebug))
    {
        std::ostringstream head;
        response.write(head);
        Log()->buildLog("web", eLogDebug, "Response Header: ", head.str());
    }

    contentLength = response.getContentLength64();
    status = response.getStatus();
    switch (status)
    {
    case 200:
    case 201:
    case 202:
    case 206:
    case 302:
        succeeded = true;
        break;
    case 416:
    {
        succeeded = false;
        const std::string& range = response.get("Content-Range");
        const std::string::size_type slash = range.rfind('/');
        if (slash == std::string::npos)
            break;
        std::int64_t total = 0;
        if (!ParseTotal(range.substr(slash + 1), total))
        {
            Log()->buildLog("web", eLogError, "Bad response header: Content-Range: ", range);
            result = kFailed;
            break;
        }
        contentLength = total - startOffset;
        succeeded = contentLength == 0;
        break;
    }
    default:
        succeeded = false;
        break;
    }
    if (succeeded && !response.getChunkedTransferEncoding() && contentLength >= 0)
    {
        fixedBody = std::make_unique<FixedLengthBody>(*session, contentLength);
        responseStream = nullptr;
    }
    UpdateProgress();
}

bool HttpClient::HasSetupSucceeded() const
{
    return succeeded;
}

bool HttpClient::HasBytesToRead()
{
    if (fixedBody)
        return HasBlockToRead();
    if (!responseStream)
        return false;
    const std::int64_t length = contentLength;
    // Without a Content-Length the body runs to the end of the stream.
    if (!responseStream->eof() && (length < 0 || bytesRead < length))
    {
        // Peeking notices the end of the body before the caller asks for a chunk that is not there.
        if (responseStream->good())
            responseStream->peek();
        if (responseStream->good())
            return true;
        if (!responseStream->eof())
        {
            responseStream = nullptr;
            session->reset();
            result = (length < 0 || position < startOffset + length) ? kInterrupted : kFailed;
            return false;
        }
    }
    result = kFinished;
    responseStream = nullptr;
    return false;
}

bool HttpClient::HasBlockToRead()
{
    // Receiving the next block here notices the end of the body before the caller asks
    // for a block that is not there, as the peek of the stream path does.
    if (pending == 0)
        pending = fixedBody->Receive(buffer.get(), kBlockSize);
    if (pending > 0)
        return true;
    if (fixedBody->Failed())
    {
        session->reset();
        result = position < startOffset + contentLength ? kInterrupted : kFailed;
    }
    else
    {
        result = kFinished;
    }
    fixedBody.reset();
    return false;
}

std::int64_t HttpClient::Read(std::ostream& output)
{
    const std::size_t count = fixedBody ? TakeBlock() : ReadChunk();
    if (count > 0)
    {
        output.write(buffer.get(), static_cast<std::streamsize>(count));
        position = output.fail() ? -1 : static_cast<std::int64_t>(output.tellp());
        UpdateProgress();
        bytesRead += static_cast<std::int64_t>(count);
    }
    return static_cast<std::int64_t>(count);
}

std::size_t HttpClient::TakeBlock()
{
    if (pending == 0)
        pending = fixedBody->Receive(buffer.get(), kBlockSize);
    return std::exchange(pending, 0);
}

std::size_t HttpClient::ReadChunk()
{
    if (!responseStream)
        return 0;
    responseStream->read(buffer.get(), kChunkSize);
    if (responseStream->bad())
        session->reset();
    return static_cast<std::size_t>(responseStream->gcount());
}

void HttpClient::Cancel()
{
    EndBody();
    session->reset();
}

void HttpClient::EndBody()
{
    responseStream = nullptr;
    fixedBody.reset();
    pending = 0;
}

void HttpClient::UpdateProgress()
{
    // Unknown (-1) or empty lengths leave the progress at 0 rather than dividing by them.
    const std::int64_t total = GetTotalLenght();
    progress = total > 0 ? static_cast<double>(position) / static_cast<double>(total) : 0.0;
}

double HttpClient::GetProgress() const
{
    return progress;
}

std::int64_t HttpClient::GetTotalLenght() const
{
    return startOffset + contentLength;
}

std::int64_t HttpClient::GetPosition() const
{
    return position;
}

int HttpClient::GetResult() const
{
    return result;
}

int HttpClient::GetStatus() const
{
    return status;
}
} // namespace Velmora::UpdateManager
