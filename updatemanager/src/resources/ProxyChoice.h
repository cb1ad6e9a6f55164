#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "updatemanager/src/resources/NetworkSettings.h"

namespace Poco
{
class URI;
} // namespace Poco

namespace Velmora::UpdateManager
{
// A proxy server taken from a proxy URL "[http://][user[:password]@]host[:port][/]".
struct ProxyServer
{
    std::string host;
    std::uint16_t port = 0;
    std::string user; // empty: the proxy gets no Proxy-Authorization
    std::string password;

    // "host:port", for log lines: never the credentials.
    std::string Describe() const;
};

// A proxy URL that cannot be used; the message names the variable, never a password.
class ProxyError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The proxy a request to the URI goes through, as curl chooses it: the settings' proxy for
// the URI's scheme, unless its host matches the no-proxy list. Nothing when the request goes
// direct. Throws ProxyError for a proxy URL that is malformed or not plain http (the port
// defaults to 1080, as curl's does).
std::optional<ProxyServer> ProxyFor(const Poco::URI& uri, const NetworkSettings& settings);

// Whether the host is reached without a proxy under the no-proxy list: entries separated by
// commas or blanks, "*" for every host; a name matches itself and every name below it
// (a leading dot is ignored, case too); an address matches itself or a "address/bits" range.
bool BypassesProxy(const std::string& host, const std::string& noProxy);
} // namespace Velmora::UpdateManager
