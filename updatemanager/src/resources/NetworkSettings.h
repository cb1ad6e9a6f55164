#pragma once

#include <string>

namespace Velmora::UpdateManager
{
// How the updater reaches its servers: the proxies for each scheme, the hosts reached
// without one, how long a connection may stay silent and the name it gives of itself.
// Every HTTP client holds a copy.
struct NetworkSettings
{
    std::string httpProxy;  // proxy URL for http requests; empty: direct
    std::string httpsProxy; // proxy URL for https requests; empty: direct
    std::string noProxy;    // hosts, domains and addresses reached directly (see ProxyFor)
    int timeoutSeconds = 10;
    std::string userAgent = DefaultUserAgent();

    // "Updater/<version>": the User-Agent of every request unless told otherwise.
    static std::string DefaultUserAgent();

    // The proxy variables as curl reads them: "http_proxy" in lower case only (a CGI program
    // gets a request's own "Proxy:" header as HTTP_PROXY), "https_proxy" else "HTTPS_PROXY",
    // "no_proxy" else "NO_PROXY".
    static NetworkSettings FromEnvironment();
};
} // namespace Velmora::UpdateManager
