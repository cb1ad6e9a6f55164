#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updatemanager/src/resources/RedirectPolicy.h"

using Velmora::UpdateManager::CredentialsFor;
using Velmora::UpdateManager::DecideRedirect;
using Velmora::UpdateManager::OriginCredentials;
using Velmora::UpdateManager::RedirectDecision;

namespace
{
// The request of from carried the user "u"; a redirect keeps, drops or replaces it.
TEST(RedirectPolicyTest, WhereARedirectLeadsAndWhichCredentialsGoAlong)
{
    struct Case
    {
        const char* from;
        const char* location;
        std::vector<std::string> visitedBefore; // URLs of the chain before from
        std::string next;                       // empty: refused
        std::string refusal;                    // how the reason starts, when refused
        const char* user;                       // of the next request; empty: none
    };
    const std::vector<std::string> fourEarlier = {"http://a.test/1", "http://a.test/2", "http://a.test/3",
                                                  "http://a.test/4"};
    std::vector<std::string> fiveEarlier = fourEarlier;
    fiveEarlier.push_back("http://a.test/0");
    const Case cases[] = {
        // Followed.
        {"http://a.test/dir/sub/r", "../final", {}, "http://a.test/dir/final", "", "u"},
        {"http://a.test/r", "http://a.test:80/final", {}, "http://a.test/final", "", "u"},
        {"http://a.test/r", "http://a.test:8080/final", {}, "http://a.test:8080/final", "", ""},
        {"http://a.test/r", "http://b.test/final", {}, "http://b.test/final", "", ""},
        {"http://a.test/r", "https://a.test/r", {}, "https://a.test/r", "", ""},
        {"https://a.test/r", "/final", {}, "https://a.test/final", "", "u"},
        {"http://a.test/r", "http://v:w@b.test/final", {}, "http://v:w@b.test/final", "", "v"},
        {"http://a.test/5", "/6", fourEarlier, "http://a.test/6", "", "u"}, // the fifth redirect
        // Refused.
        {"http://a.test/r", "", {}, "", "no Location", ""},
        {"http://a.test/5", "/6", fiveEarlier, "", "more than 5 redirects", ""},
        {"http://a.test/r", "http://a.test:99999999/", {}, "", "invalid Location http://a.test:99999999/: ", ""},
        {"http://a.test/r", "ftp://a.test/file", {}, "", "unsupported Location ftp://a.test/file", ""},
        {"http://a.test/r", "file:///etc/passwd", {}, "", "unsupported Location file:///etc/passwd", ""},
        {"https://a.test/r", "http://a.test/r", {}, "", "Location http://a.test/r leaves https", ""},
        // A password in the Location stays out of the reason.
        {"https://a.test/r", "http://v:secret@b.test/", {}, "", "Location http://v@b.test/ leaves https", ""},
        {"http://a.test/r", "/r", {}, "", "redirect loop at http://a.test/r", ""},
        {"http://a.test/r", "/2", fourEarlier, "", "redirect loop at http://a.test/2", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
        const Poco::URI from(c.from);
        OriginCredentials credentials = CredentialsFor(from);
        credentials.present = true;
        credentials.user = "u";
        credentials.password = "p";
        std::set<std::string> visited(c.visitedBefore.begin(), c.visitedBefore.end());
        visited.insert(from.toString());

        const RedirectDecision decision = DecideRedirect(from, c.location, visited, credentials);

        if (c.next.empty())
        {
            EXPECT_EQ(0u, decision.refusal.rfind(c.refusal, 0)) << decision.refusal;
            continue;
        }
        EXPECT_EQ("", decision.refusal);
        EXPECT_EQ(c.next, decision.next.toString());
        EXPECT_EQ(*c.user != '\0', decision.credentials.present);
        EXPECT_EQ(c.user, decision.credentials.user);
        EXPECT_EQ(*c.user == 'u' ? "p" : *c.user == 'v' ? "w" : "", decision.credentials.password);
    }
}

TEST(RedirectPolicyTest, TheFirstRequestCarriesOnlyItsOwnUserInformation)
{
    const OriginCredentials own = CredentialsFor(Poco::URI("http://u:secret@a.test/file"));
    EXPECT_TRUE(own.present);
    EXPECT_EQ("u", own.user);
    EXPECT_EQ("secret", own.password);
    EXPECT_FALSE(CredentialsFor(Poco::URI("http://a.test/file")).present);
}
} // namespace
