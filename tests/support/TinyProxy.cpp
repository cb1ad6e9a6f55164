/*
 * Runs a tinyproxy process on a random loopback port from construction until destruction. The
 * constructor tries up to twenty random ports between 20000 and 60000. Each TryStart writes a
 * configuration into the proxy's own folder and spawns the proxy. The destructor stops the process
 * and removes the folder along with the configuration and log.
 */
#include "tests/support/TinyProxy.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "tests/support/Files.h"
#include "tests/support/SpawnedServer.h"

namespace fs = boost::filesystem;

namespace Velmora::Testing
{
// An empty user writes no BasicAuth line, so this proxy admits everyone.
TinyProxy::TinyProxy() : TinyProxy("", "")
{
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password)
    : mFolder(fs::temp_directory_path() / fs::unique_path("tinyproxy-%%%%-%%%%-%%%%"))
{
    fs::create_directories(mFolder);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 60000);
    // A port can be taken between the check and the proxy's bind; SpawnListening then gives -1 and
    // the next attempt draws another port.
    for (int attempt = 0; attempt < 20; ++attempt)
        if (TryStart(static_cast<std::uint16_t>(ports(random)), user, password))
            return;
    // Removed here because a constructor that throws never reaches the destructor.
    fs::remove_all(mFolder);
    throw std::runtime_error("tinyproxy did not start");
}

TinyProxy::~TinyProxy()
{
    StopSpawned(mPid);
    boost::system::error_code ignored;
    fs::remove_all(mFolder, ignored);
}

std::string TinyProxy::HostPort() const
{
    return "127.0.0.1:" + std::to_string(mPort);
}

std::string TinyProxy::LogText() const
{
    return ReadFile(mFolder / "tinyproxy.log");
}

bool TinyProxy::TryStart(std::uint16_t port, const std::string& user, const std::string& password)
{
    // A port that already accepts connections is skipped without spawning anything.
    if (AcceptsOnLoopback(port))
        return false;
    const fs::path configuration = mFolder / "tinyproxy.conf";
    {
        // The enclosing braces close the stream, so the file is flushed before tinyproxy reads it.
        std::ofstream out(configuration.string());
        out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
            << "LogFile \"" << (mFolder / "tinyproxy.log").string() << "\"\nLogLevel Connect\n";
        if (!user.empty())
            out << "BasicAuth " << user << " " << password << "\n";
    }
    // -d: in the foreground, so that the process is the proxy and ends with it.
    const pid_t pid = SpawnListening({"tinyproxy", "-d", "-c", configuration.string()}, port);
    if (pid < 0)
        return false;
    mPid = pid;
    mPort = port;
    return true;
}
} // namespace Velmora::Testing
