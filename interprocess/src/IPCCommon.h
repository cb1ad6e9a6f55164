#pragma once

#include <string>

#include "platform/protocol/HelperProtocol.h"

namespace Velmora::IPC
{
// Prefix of the mach service name: service name = kMacDomainName + server name.
inline const std::string kMacDomainName = "com.Velmora.";
// Prefix of the named pipe on Windows (\\.\pipe\Velmora.).
inline const std::string kWinDomainName = "\\\\.\\pipe\\Velmora.";
// Dictionary keys of a message.
inline const std::string kPropertySource = HelperProtocol::kSourceKey;
inline const std::string kPropertyMessage = HelperProtocol::kMessageKey;
// Dictionary key of the one-time authorization a request to a privileged service carries.
inline const std::string kPropertyAuthorization = HelperProtocol::kAuthorizationKey;
} // namespace Velmora::IPC
