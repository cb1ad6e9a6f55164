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
    struct Options
    {
        // Bytes per second for each answer; 0 for no limit.
        std::uint64_t rateLimit = 0;
    };

    explicit NginxServer(const boost::filesystem::path& documentRoot);
    NginxServer(const boost::filesystem::path& documentRoot, Options options);
    ~NginxServer();

    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t Port() const { return mPort; }
    // "127.0.0.1:port"
    std::string HostPort() const;
    // "http://127.0.0.1:port" followed by the target.
    std::string Url(const std::string& target) const;

private:
    bool TryStart(const boost::filesystem::path& documentRoot, const Options& options, std::uint16_t port);
    void Stop();

    boost::filesystem::path mFolder;
    pid_t mPid = -1;
    std::uint16_t mPort = 0;
};
} // namespace Velmora::Testing
