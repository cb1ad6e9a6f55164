#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <sys/types.h>

namespace Velmora::Testing
{
// A real HTTP proxy (tinyproxy) on 127.0.0.1, from construction until destruction: it
// forwards absolute-form requests and opens CONNECT tunnels to any port. With a user, it
// answers 407 to requests without that user's Basic Proxy-Authorization. Its configuration
// and log live in a folder of its own, removed at destruction.
class TinyProxy
{
public:
    TinyProxy();
    TinyProxy(const std::string& user, const std::string& password);
    ~TinyProxy();

    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    std::uint16_t Port() const { return mPort; }
    // "127.0.0.1:port"
    std::string HostPort() const;
    // The proxy's log so far: a line for every request ("Request (file descriptor 5): GET
    // http://…") and every tunnel ("Established connection to host \"localhost\"").
    std::string LogText() const;

private:
    bool TryStart(std::uint16_t port, const std::string& user, const std::string& password);

    boost::filesystem::path mFolder;
    pid_t mPid = -1;
    std::uint16_t mPort = 0;
};
} // namespace Velmora::Testing
