#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificates.h"

using Velmora::Testing::HttpReply;
using Velmora::Testing::LoopbackAddress;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::TempFolder;

namespace
{
struct Fetched
{
    // Stays -1 when the process could not be started or did not exit normally.
    int status = -1;
    std::string body;
    std::string log;
};

std::string Quoted(const std::string& text)
{
    // Single quotes make the shell pass each part as one word; the text must not itself contain a
    // single quote.
    return "'" + text + "'";
}

// Runs the HTTP client in a process with a mount namespace of its own, where /etc/hosts
// holds the given lines: the machine's own file stays as it is.
Fetched FetchWithHosts(const TempFolder& folder, const std::string& hosts, const std::string& url)
{
    const std::string hostsFile = folder.Write("hosts", hosts).string();
    // Written empty before each fetch, so a fetch that gets nothing leaves "" behind.
    const std::string bodyFile = folder.Write("body", "").string();
    // Inside sh -c, $0 is the hosts file and "$@" is the fetcher, the URL and the body file; exec
    // makes the fetcher's exit status the shell's. 2>&1 merges stderr into the captured log that
    // the HTTPS test searches.
    const std::string command = "UPDATER_LOG=web=info unshare --mount --propagation private sh -c " +
                                Quoted("mount --bind \"$0\" /etc/hosts && exec \"$@\"") + " " + Quoted(hostsFile) +
                                " " + Quoted(FETCH_URL) + " " + Quoted(url) + " " + Quoted(bodyFile) + " 2>&1";
    Fetched fetched;
    FILE* output = popen(command.c_str(), "r");
    if (!output)
        return fetched;
    char block[4096];
    std::size_t count = 0;
    while ((count = fread(block, 1, sizeof(block), output)) > 0)
        fetched.log.append(block, count);
    // pclose waits for the child and returns its wait status; WEXITSTATUS is only read when
    // WIFEXITED says it exited.
    const int status = pclose(output);
    fetched.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    fetched.body = Velmora::Testing::ReadFile(bodyFile);
    return fetched;
}
} // namespace

TEST(HttpClientAddressTest, EveryAddressOfTheNameIsTriedInTurn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /etc/hosts needs a mount namespace, which needs root";
    TempFolder folder;
    LoopbackHttpServer onIpv6(LoopbackAddress::kIpv6);
    LoopbackHttpServer onIpv4(LoopbackAddress::kIpv4);
    HttpReply reply;
    reply.body = "reached";
    onIpv6.Script("/file", reply);
    onIpv4.Script("/file", reply);
    const std::string both = "::1 dualstack.test\n127.0.0.1 dualstack.test\n";
    const std::string ipv4First = "127.0.0.1 dualstack.test\n::1 dualstack.test\n";
    struct Case
    {
        const char* name;
        std::string hosts;
        std::uint16_t port;
        bool reached;
    };
    const Case cases[] = {
        {"server on ::1 only", both, onIpv6.Port(), true},
        {"server on ::1 only, 127.0.0.1 listed first", ipv4First, onIpv6.Port(), true},
        {"server on 127.0.0.1 only", both, onIpv4.Port(), true},
        {"no server on either", both, Velmora::Testing::ClosedPort(), false},
    };
    for (const Case& c : cases)
    {
        const Fetched fetched =
            FetchWithHosts(folder, c.hosts, "http://dualstack.test:" + std::to_string(c.port) + "/file");
        // Exit status 0 when the body was fetched, 1 otherwise, e.g. the ClosedPort case expects 1
        // and an empty body file.
        EXPECT_EQ(c.reached ? 0 : 1, fetched.status) << c.name << "\n" << fetched.log;
        EXPECT_EQ(c.reached ? "reached" : "", fetched.body) << c.name;
    }
}

TEST(HttpClientAddressTest, AnHttpsConnectionFallsBackToTheNextAddress)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /etc/hosts needs a mount namespace, which needs root";
    TempFolder folder;
    const auto certificates = Velmora::Testing::TestCertificates::Create(folder.Path(""));
    // Set in this process, so the fetcher started by popen inherits it and trusts the test CA.
    const Velmora::Testing::ScopedEnvironment trusted("SSL_CERT_FILE", certificates.caFile.string());
    LoopbackHttpServer secure(certificates.localhostOnly); // on 127.0.0.1 only
    HttpReply reply;
    reply.body = "over tls";
    secure.Script("/file", reply);
    // ::1 is listed first and nothing listens there, so the first connection fails and the client
    // must go on to 127.0.0.1.
    const Fetched fetched = FetchWithHosts(folder, "::1 localhost\n127.0.0.1 localhost\n", secure.Url("/file"));
    EXPECT_EQ(0, fetched.status) << fetched.log;
    EXPECT_EQ("over tls", fetched.body);
    // The failed first address must be logged with its port in brackets.
    EXPECT_NE(std::string::npos, fetched.log.find("Cannot connect to [::1]:" + std::to_string(secure.Port())))
        << fetched.log;
}
