#pragma once

#include <memory>
#include <string>

#include "updatemanager/src/resources/NetworkSettings.h"

namespace Poco
{
class Exception;
class URI;
namespace Net
{
class HTTPClientSession;
} // namespace Net
} // namespace Poco

namespace Velmora::UpdateManager
{
// The session for requests to the URI's origin (scheme, host and port): for https, TLS 1.2
// or later with the certificate checked against the system's authorities and the origin's
// name, which is also the SNI. Each address of the origin's host is tried in turn, IPv6
// ones first, until one accepts the connection. Through the proxy the settings give for the origin (see
// ProxyFor): absolute-form requests for http, a CONNECT tunnel for https, Basic
// Proxy-Authorization when the proxy URL carries a user. Throws ProxyError for an unusable proxy URL.
std::unique_ptr<Poco::Net::HTTPClientSession> MakeSession(const Poco::URI& origin, const NetworkSettings& settings);

// Why a connection to the host, made by this thread through a session of MakeSession, failed:
// for a refused certificate "certificate verify failed: " and the reason as OpenSSL (and so
// curl) words it ("certificate has expired", "self-signed certificate", "unable to get local
// issuer certificate", "host name mismatch…"); otherwise the exception's own text.
std::string DescribeConnectionFailure(const Poco::Exception& error, const std::string& host);
} // namespace Velmora::UpdateManager
