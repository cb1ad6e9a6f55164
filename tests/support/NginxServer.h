#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <sys/types.h>

namespace Velmora::Testing
{
// A real nginx serving a folder as static files on 127.0.0.1, from construction until
// destruction. Files without an extension are served as JSON. Its configuration, logs
// and temporary files live in a folder of its own, removed at destruction.
class NginxServer
{
public:
    explicit NginxServer(const boost::filesystem::path& documentRoot);
    ~NginxServer();

    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // "127.0.0.1:port"
    std::string HostPort() const;
    // "http://127.0.0.1:port" followed by the target.
    std::string Url(const std::string& target) const;

private:
    bool TryStart(const boost::filesystem::path& documentRoot, std::uint16_t port);
    void Stop();

    boost::filesystem::path mFolder;
    pid_t mPid = -1;
    std::uint16_t mPort = 0;
};
} // namespace Velmora::Testing
