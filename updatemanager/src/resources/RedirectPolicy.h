#pragma once

#include <set>
#include <string>

#include <Poco/URI.h>

namespace Velmora::UpdateManager
{
// Basic credentials and the origin (scheme, host, port) they were given for.
struct OriginCredentials
{
    bool present = false;
    std::string user;
    std::string password;
    std::string scheme;
    std::string host;
    unsigned short port = 0;
};

// The credentials a request of uri carries: those in its own user information, else those
// of the previous request of the same redirect chain when it had the same origin. Another
// origin never gets them.
OriginCredentials CredentialsFor(const Poco::URI& uri, const OriginCredentials& previous = {});

// 301, 302, 303, 307 and 308: the answers whose Location is followed.
bool IsRedirectStatus(int status);

inline constexpr int kMaxRedirects = 5;

// What becomes of one redirect answer.
struct RedirectDecision
{
    std::string refusal;           // why the redirect is not followed; empty when it is
    Poco::URI next;                // the URL asked for next, when followed
    OriginCredentials credentials; // what the next request carries, when followed
};

// Whether the redirect of the request of from, with credentials, to location is followed.
// visited holds every URL of the chain so far, from included, so that its size less one is
// the number of redirects already followed. It is refused (refusal says why, as a log line
// may show it: passwords left out) when location is empty or not a URL, leads to another
// scheme than http and https, leaves https for plain http, returns to a visited URL, or
// would be redirect number kMaxRedirects + 1.
RedirectDecision DecideRedirect(const Poco::URI& from, const std::string& location,
                                const std::set<std::string>& visited, const OriginCredentials& credentials);
} // namespace Velmora::UpdateManager
