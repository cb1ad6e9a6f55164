#include <optional>
#include <string>

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "updatemanager/src/resources/ProxyChoice.h"

using Velmora::UpdateManager::BypassesProxy;
using Velmora::UpdateManager::NetworkSettings;
using Velmora::UpdateManager::ProxyError;
using Velmora::UpdateManager::ProxyFor;

TEST(ProxyChoiceTest, NoProxyMatchesHostsDomainsAndAddresses)
{
    struct Case
    {
        const char* host;
        const char* noProxy;
        bool direct;
    };
    const Case cases[] = {
        {"cdn.example.com", "example.com", true},
        {"cdn.example.com", ".example.com", true},
        {"example.com", ".example.com", true},
        {"CDN.Example.COM", "example.com", true},
        {"example.com.", "example.com", true},
        {"badexample.com", "example.com", false},
        {"example.com", "cdn.example.com", false},
        {"example.org", "example.com, example.org", true},
        {"example.org", "example.com example.org", true},
        {"example.org", " , example.com,,", false},
        {"anything", "*", true},
        {"anything", "", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"127.0.0.1", "0.1", false}, // an address is not a name
        {"127.0.0.1", "127.0.0.0/33", false},
        {"::1", "::1", true},
        {"[::1]", "[::1]", true},
        {"fd00::5", "fd00::/16", true},
        {"fd00::5", "10.0.0.0/8", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.direct, BypassesProxy(c.host, c.noProxy)) << c.host << " with no_proxy \"" << c.noProxy << "\"";
}

TEST(ProxyChoiceTest, ProxyUrlGivesHostPortAndCredentials)
{
    struct Case
    {
        const char* proxy;
        const char* host;
        unsigned port;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"http://proxy.lan:3128", "proxy.lan", 3128, "", ""},
        {"proxy.lan:3128", "proxy.lan", 3128, "", ""},
        {"proxy.lan", "proxy.lan", 1080, "", ""}, // curl's default proxy port
        {"http://proxy.lan/", "proxy.lan", 1080, "", ""},
        {"HTTP://alice:s%40cret@proxy.lan:8080", "proxy.lan", 8080, "alice", "s@cret"},
        {"http://[::1]:3128", "::1", 3128, "", ""},
    };
    for (const Case& c : cases)
    {
        NetworkSettings settings;
        settings.httpProxy = c.proxy;
        const auto server = ProxyFor(Poco::URI("http://origin.test/x"), settings);
        ASSERT_TRUE(server.has_value()) << c.proxy;
        EXPECT_EQ(c.host, server->host) << c.proxy;
        EXPECT_EQ(c.port, server->port) << c.proxy;
        EXPECT_EQ(c.user, server->user) << c.proxy;
        EXPECT_EQ(c.password, server->password) << c.proxy;
        EXPECT_FALSE(ProxyFor(Poco::URI("https://origin.test/x"), settings).has_value()) << c.proxy;
    }
    NetworkSettings broken;
    broken.httpsProxy = "http://u:pw@";
    EXPECT_THROW(ProxyFor(Poco::URI("https://origin.test/x"), broken), ProxyError);
}
