#include "updatemanager/src/resources/SessionFactory.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <Poco/Delegate.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/VerificationErrorArgs.h>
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

// The first certificate problem OpenSSL reported while this thread's current connection was
// made: POCO's own exception only says that the handshake failed.
thread_local std::string tCertificateProblem;

void RecordCertificateProblem(const void*, Poco::Net::VerificationErrorArgs& args)
{
    if (tCertificateProblem.empty())
        tCertificateProblem = args.errorMessage();
}

void ListenForCertificateProblems()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Poco::Net::SSLManager::instance().ClientVerificationError += Poco::delegate(&RecordCertificateProblem);
    });
}

// Every address of the host, IPv6 ones first, each once.
std::vector<Poco::Net::SocketAddress> AddressesOf(const std::string& host, Poco::UInt16 port)
{
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(host, literal))
        return {Poco::Net::SocketAddress(literal, port)};
    std::vector<Poco::Net::IPAddress> found;
    const Poco::Net::HostEntry entry = Poco::Net::DNS::hostByName(host);
    for (const Poco::Net::IPAddress& address : entry.addresses())
        if (std::find(found.begin(), found.end(), address) == found.end())
            found.push_back(address);
    std::stable_partition(found.begin(), found.end(), [](const Poco::Net::IPAddress& address) {
        return address.family() == Poco::Net::IPAddress::IPv6;
    });
    std::vector<Poco::Net::SocketAddress> addresses;
    for (const Poco::Net::IPAddress& address : found)
        addresses.emplace_back(address, port);
    return addresses;
}

// A session that connects to each address of its host in turn until one accepts, where
// POCO would try only the first IPv4 one. A TLS failure ends the attempts: the server
// was reached. Through a proxy, the proxy's connection is made as POCO makes it.
template <class Session>
class EveryAddressSession final : public Session
{
public:
    using Session::Session;

protected:
    void connect(const Poco::Net::SocketAddress& first) override
    {
        tCertificateProblem.clear();
        if (!this->getProxyHost().empty())
            return Session::connect(first);
        const std::vector<Poco::Net::SocketAddress> addresses = AddressesOf(this->getHost(), this->getPort());
        if (addresses.empty())
            return Session::connect(first);
        for (std::size_t i = 0;; ++i)
        {
            try
            {
                return Session::connect(addresses.at(i));
            }
            catch (const Poco::Net::SSLException&)
            {
                throw;
            }
            catch (const Poco::Exception& e)
            {
                if (i + 1 >= addresses.size())
                    throw;
                Log()->buildLog("web", eLogInfo, "Cannot connect to ", addresses[i].toString(), " (", e.displayText(),
                                "), trying ", addresses[i + 1].toString());
                // The socket was made for the family of the address that failed.
                this->close();
            }
        }
    }
};
} // namespace

std::unique_ptr<Poco::Net::HTTPClientSession> MakeSession(const Poco::URI& origin, const NetworkSettings& settings)
{
    const std::optional<ProxyServer> proxy = ProxyFor(origin, settings);
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (Poco::icompare(origin.getScheme(), "https") == 0)
    {
        ListenForCertificateProblems();
        session = std::make_unique<EveryAddressSession<Poco::Net::HTTPSClientSession>>(VerifyingContext());
    }
    else
    {
        session = std::make_unique<EveryAddressSession<Poco::Net::HTTPClientSession>>();
    }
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

std::string DescribeConnectionFailure(const Poco::Exception& error, const std::string& host)
{
    // POCO checks the name itself once the chain was accepted, and says only "Unacceptable certificate".
    if (dynamic_cast<const Poco::Net::CertificateValidationException*>(&error))
        return "certificate verify failed: host name mismatch, the certificate is not for " + host;
    if (dynamic_cast<const Poco::Net::SSLException*>(&error) && !tCertificateProblem.empty())
        return "certificate verify failed: " + tCertificateProblem;
    return error.displayText();
}
} // namespace Velmora::UpdateManager
