#include "updatemanager/src/resources/SessionFactory.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/ProxyChoice.h"

namespace Velmora::UpdateManager
{
namespace
{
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
} // namespace

std::unique_ptr<Poco::Net::HTTPClientSession> MakeSession(const Poco::URI& origin, const NetworkSettings& settings)
{
    const std::optional<ProxyServer> proxy = ProxyFor(origin, settings);
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (Poco::icompare(origin.getScheme(), "https") == 0)
        session = std::make_unique<Poco::Net::HTTPSClientSession>(VerifyingContext());
    else
        session = std::make_unique<Poco::Net::HTTPClientSession>();
    session->setHost(origin.getHost());
    session->setPort(origin.getPort());
    session->setTimeout(Poco::Timespan(settings.timeoutSeconds, 0));
    if (proxy)
    {
        Log()->buildLog("web", eLogDebug, "Through the proxy ", proxy->Describe(), " to ", origin.getHost(), ":",
                        origin.getPort());
        session->setProxy(proxy->host, proxy->port);
        if (!proxy->user.empty())
            session->setProxyCredentials(proxy->user, proxy->password);
    }
    return session;
}
} // namespace Velmora::UpdateManager
