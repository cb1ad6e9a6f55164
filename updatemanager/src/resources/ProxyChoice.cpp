/*
 * Chooses the proxy a request goes through from the network settings and decides which hosts skip
 * it. ProxyFor picks the http or https proxy URL by the request scheme and asks BypassesProxy
 * whether the host is on the no-proxy list. It then parses the URL into a ProxyServer, throwing
 * ProxyError when the URL cannot be used. BypassesProxy splits the list and sends each entry to
 * AddressMatches when the host is an IP literal and to NameMatches otherwise.
 */
#include "updatemanager/src/resources/ProxyChoice.h"

#include <charconv>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "updatemanager/src/resources/HttpClient.h"

namespace Velmora::UpdateManager
{
namespace
{
std::string Unbracketed(const std::string& host)
{
    // IPv6 literals appear in URLs as "[::1]"; the brackets must go before IPAddress can parse
    // them.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

std::string Undotted(std::string name)
{
    // Leading and trailing dots are dropped, so ".example.com" and "example.com." both compare as
    // "example.com".
    while (!name.empty() && name.front() == '.')
        name.erase(0, 1);
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

// An entry that is the host's address, or an "address/bits" range holding it.
bool AddressMatches(const std::string& host, const std::string& entry)
{
    Poco::Net::IPAddress address;
    if (!Poco::Net::IPAddress::tryParse(Unbracketed(host), address))
        return false;
    const std::string::size_type slash = entry.find('/');
    Poco::Net::IPAddress network;
    // An IPv4 entry never matches an IPv6 host, and the reverse.
    if (!Poco::Net::IPAddress::tryParse(Unbracketed(entry.substr(0, slash)), network) ||
        network.family() != address.family())
        return false;
    if (slash == std::string::npos)
        return address == network;
    unsigned bits = 0;
    const char* end = entry.data() + entry.size();
    const auto [last, error] = std::from_chars(entry.data() + slash + 1, end, bits);
    // The prefix must be all digits up to the end and no longer than the address: 32 bits for
    // IPv4, 128 for IPv6.
    if (error != std::errc() || last != end || bits > address.length() * 8)
        return false;
    const Poco::Net::IPAddress mask(bits, address.family());
    return (address & mask) == (network & mask);
}

bool NameMatches(const std::string& host, const std::string& entry)
{
    const std::string name = Undotted(host);
    const std::string domain = Undotted(entry);
    // An entry that was only dots, or empty between two separators, matches nothing.
    if (domain.empty())
        return false;
    if (Poco::icompare(name, domain) == 0)
        return true;
    // A suffix counts only at a label boundary: "a.example.com" matches "example.com" because a
    // dot precedes the suffix, while "badexample.com" does not.
    return name.size() > domain.size() && name[name.size() - domain.size() - 1] == '.' &&
           Poco::icompare(name, name.size() - domain.size(), domain.size(), domain) == 0;
}
} // namespace

std::string ProxyServer::Describe() const
{
    // Any colon marks an IPv6 literal, which is bracketed so the port stays apart: "::1" and 8080
    // give "[::1]:8080".
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ProxyServer> ProxyFor(const Poco::URI& uri, const NetworkSettings& settings)
{
    // Any scheme other than https, compared without case, uses the http proxy.
    const bool secure = Poco::icompare(uri.getScheme(), "https") == 0;
    const std::string& url = secure ? settings.httpsProxy : settings.httpProxy;
    if (url.empty() || BypassesProxy(uri.getHost(), settings.noProxy))
        return std::nullopt;

    const std::string named =
        std::string("the proxy of ") + (secure ? "https_proxy" : "http_proxy") + " (" + WithoutPassword(url) + ")";
    Poco::URI proxy;
    try
    {
        proxy = Poco::URI(url.find("://") == std::string::npos ? "http://" + url : url);
    }
    catch (const Poco::Exception& e)
    {
        throw ProxyError(named + " is not a URL: " + e.displayText());
    }
    if (Poco::icompare(proxy.getScheme(), "http") != 0)
        throw ProxyError(named + " is not a plain http proxy");
    if (proxy.getHost().empty())
        throw ProxyError(named + " names no host");

    ProxyServer server;
    server.host = proxy.getHost();
    server.port = proxy.getSpecifiedPort() != 0 ? proxy.getSpecifiedPort() : 1080;
    if (!proxy.getUserInfo().empty())
    {
        // Reserved characters of a user or password come percent-encoded, as for curl.
        std::string user;
        std::string password;
        Poco::Net::HTTPCredentials::extractCredentials(proxy, user, password);
        Poco::URI::decode(user, server.user);
        // Decoding after extraction lets the user information "u%40x:p" yield the user "u@x".
        Poco::URI::decode(password, server.password);
    }
    return server;
}

bool BypassesProxy(const std::string& host, const std::string& noProxy)
{
    // An address is never matched as a name: "0.1" is no domain of 127.0.0.1.
    Poco::Net::IPAddress ignored;
    const bool isAddress = Poco::Net::IPAddress::tryParse(Unbracketed(host), ignored);
    std::string::size_type start = 0;
    while (start < noProxy.size())
    {
        // Commas, spaces and tabs all separate entries; consecutive separators give empty entries,
        // which match nothing.
        std::string::size_type end = noProxy.find_first_of(", \t", start);
        if (end == std::string::npos)
            end = noProxy.size();
        const std::string entry = noProxy.substr(start, end - start);
        start = end + 1;
        if (entry == "*" || (isAddress ? AddressMatches(host, entry) : NameMatches(host, entry)))
            return true;
    }
    return false;
}
} // namespace Velmora::UpdateManager
