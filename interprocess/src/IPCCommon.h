#pragma once

#include <string>

namespace Velmora::IPC
{
// Prefix of the mach service name: service name = kMacDomainName + server name.
inline const std::string kMacDomainName = "com.Velmora.";
// Prefix of the named pipe on Windows (\\.\pipe\Velmora.).
inline const std::string kWinDomainName = "\\\\.\\pipe\\Velmora.";
// Dictionary keys of a message.
inline const std::string kPropertySource = "source";
inline const std::string kPropertyMessage = "message";
// Dictionary key of the one-time authorization a request to a privileged service carries.
inline const std::string kPropertyAuthorization = "authorization";
} // namespace Velmora::IPC
