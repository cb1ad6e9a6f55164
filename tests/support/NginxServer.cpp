#include "tests/support/NginxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>

extern char** environ;

namespace fs = boost::filesystem;

namespace Velmora::Testing
{
namespace
{
bool Accepts(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}
} // namespace

NginxServer::NginxServer(const fs::path& documentRoot)
    : mFolder(fs::temp_directory_path() / fs::unique_path("nginx-%%%%-%%%%-%%%%"))
{
    fs::create_directories(mFolder);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 60000);
    for (int attempt = 0; attempt < 20; ++attempt)
        if (TryStart(documentRoot, static_cast<std::uint16_t>(ports(random))))
            return;
    Stop();
    throw std::runtime_error("nginx did not start; see " + (mFolder / "error.log").string());
}

NginxServer::~NginxServer()
{
    Stop();
}

std::string NginxServer::HostPort() const
{
    return "127.0.0.1:" + std::to_string(mPort);
}

std::string NginxServer::Url(const std::string& target) const
{
    return "http://" + HostPort() + target;
}

bool NginxServer::TryStart(const fs::path& documentRoot, std::uint16_t port)
{
    if (Accepts(port))
        return false;
    const std::string folder = mFolder.string();
    const fs::path configuration = mFolder / "nginx.conf";
    {
        std::ofstream out(configuration.string());
        out << "daemon off;\nworker_processes 1;\n"
            << "pid " << folder << "/nginx.pid;\n"
            << "error_log " << folder << "/error.log;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n"
            << "  access_log " << folder << "/access.log;\n"
            << "  client_body_temp_path " << folder << "/body;\n"
            << "  proxy_temp_path " << folder << "/proxy;\n"
            << "  fastcgi_temp_path " << folder << "/fastcgi;\n"
            << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
            << "  scgi_temp_path " << folder << "/scgi;\n"
            << "  types { application/octet-stream dmg pkg; }\n"
            << "  default_type application/json;\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << port << ";\n"
            << "    root " << fs::absolute(documentRoot).string() << ";\n"
            << "  }\n}\n";
    }

    const std::string errorLog = (mFolder / "error.log").string();
    const std::string configurationText = configuration.string();
    const char* const argv[] = {"nginx", "-e",           errorLog.c_str(), "-c", configurationText.c_str(),
                                "-p",    folder.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        throw std::runtime_error("cannot run nginx (is it installed?)");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return false; // it gave up, most likely on a port taken meanwhile
        if (Accepts(port))
        {
            mPid = pid;
            mPort = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

void NginxServer::Stop()
{
    if (mPid > 0)
    {
        // TERM is nginx's fast shutdown; the master stops its worker before it exits.
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    boost::system::error_code ignored;
    fs::remove_all(mFolder, ignored);
}
} // namespace Velmora::Testing
