/*
 * Decides whether one HTTP redirect is followed and which credentials go with the next request.
 * DecideRedirect asks RefusalOf for a reason to stop; RefusalOf also resolves the Location against
 * the current URL. When there is no reason, DecideRedirect passes the new URL to CredentialsFor,
 * which keeps the previous credentials only for an unchanged scheme, host and port.
 */
#include "updatemanager/src/resources/RedirectPolicy.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPCredentials.h>

#include "updatemanager/src/resources/HttpClient.h"

namespace Velmora::UpdateManager
{
namespace
{
// Why the redirect to location cannot be followed, empty when it can; to is where it leads.
std::string RefusalOf(const Poco::URI& from, const std::string& location, const std::set<std::string>& visited,
                      Poco::URI& to)
{
    if (location.empty())
        return "no Location";
    // visited already includes from, so with kMaxRedirects of 5 a set of 6 URLs means five
    // redirects were followed and this would be the sixth.
    if (visited.size() > static_cast<std::size_t>(kMaxRedirects))
        return "more than " + std::to_string(kMaxRedirects) + " redirects";
    try
    {
        // Resolving against from lets a relative Location such as "/next" keep from's scheme, host
        // and port.
        to = Poco::URI(from, location);
    }
    catch (const Poco::Exception& e)
    {
        return "invalid Location " + WithoutPassword(location) + ": " + e.displayText();
    }
    if (to.getScheme() != "http" && to.getScheme() != "https")
        return "unsupported Location " + WithoutPassword(to.toString());
    if (from.getScheme() == "https" && to.getScheme() != "https")
        return "Location " + WithoutPassword(to.toString()) + " leaves https";
    // Loops are detected by the full URL text, so the same path with a different query counts as
    // new.
    if (visited.count(to.toString()) != 0)
        return "redirect loop at " + WithoutPassword(to.toString());
    return {};
}
} // namespace

OriginCredentials CredentialsFor(const Poco::URI& uri, const OriginCredentials& previous)
{
    OriginCredentials credentials;
    credentials.scheme = uri.getScheme();
    credentials.host = uri.getHost();
    credentials.port = uri.getPort();
    if (!uri.getUserInfo().empty())
    {
        Poco::Net::HTTPCredentials::extractCredentials(uri, credentials.user, credentials.password);
        credentials.present = true;
    }
    else if (previous.present && previous.scheme == credentials.scheme && previous.host == credentials.host &&
             previous.port == credentials.port)
    {
        credentials.user = previous.user;
        credentials.password = previous.password;
        credentials.present = true;
    }
    return credentials;
}

bool IsRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectDecision DecideRedirect(const Poco::URI& from, const std::string& location,
                                const std::set<std::string>& visited, const OriginCredentials& credentials)
{
    RedirectDecision decision;
    decision.refusal = RefusalOf(from, location, visited, decision.next);
    if (decision.refusal.empty())
        decision.credentials = CredentialsFor(decision.next, credentials);
    else
        decision.next = Poco::URI();
    return decision;
}
} // namespace Velmora::UpdateManager
