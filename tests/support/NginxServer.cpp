/*
 * Runs a real nginx on a random loopback port from 20000 to 60000, with its configuration, pid,
 * logs and temporary files in a fresh folder under the system temp directory. The constructor
 * tries up to 20 ports; each try rewrites the configuration and spawns nginx in the foreground,
 * counting as a success only once the port accepts. Stop kills the process and deletes the folder,
 * both after a failed start and at destruction.
 */
#include "tests/support/NginxServer.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "tests/support/SpawnedServer.h"

namespace fs = boost::filesystem;

namespace Velmora::Testing
{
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
    // A port that already accepts belongs to another process, which could answer in nginx's place.
    if (AcceptsOnLoopback(port))
        return false;
    const std::string folder = mFolder.string();
    const fs::path configuration = mFolder / "nginx.conf";
    {
        std::ofstream out(configuration.string());
        // daemon off keeps nginx as the spawned child so its pid can be signalled and reaped;
        // every path nginx writes points into the folder.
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
    // -p sets the prefix to the folder and -e sends startup errors to the same log as the
    // configuration.
    const pid_t pid = SpawnListening({"nginx", "-e", errorLog, "-c", configuration.string(), "-p", folder}, port);
    // Negative means nginx exited or never accepted in time, so the caller tries another port.
    if (pid < 0)
        return false;
    mPid = pid;
    mPort = port;
    return true;
}

void NginxServer::Stop()
{
    // Checks mPid so a second Stop only removes the folder again.
    if (mPid > 0)
    {
        // TERM is nginx's fast shutdown; the master stops its worker before it exits.
        StopSpawned(mPid);
        mPid = -1;
    }
    boost::system::error_code ignored;
    fs::remove_all(mFolder, ignored);
}
} // namespace Velmora::Testing
