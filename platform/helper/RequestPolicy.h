#pragma once

#include <optional>
#include <string>

#include "platform/release/ReleaseSignature.h"
#include "platform/system/FileDescriptor.h"
#include "platform/xpc/Xpc.h"

namespace Velmora::Helper
{
// The one request the helper serves, as it reads it (HelperProtocol.h).
struct InstallRequest
{
    Velmora::Platform::FileDescriptor image; // a regular file, open for reading
    std::string sha256;                      // what the updater computed while downloading it
    // For a signed release: the statement's facts (its SHA-256 is sha256) and the base64
    // signature over it.
    std::optional<Velmora::Platform::ReleaseFacts> release;
    std::string signature;
};

// Reads install requests and refuses every other.
class RequestPolicy
{
public:
    // The request message holds: the run prefix and the package installer's fixed
    // command line, then the name of a disk image; the image as a descriptor of a
    // regular file open for reading; its SHA-256; and either all the facts of a signed
    // release and its signature, or none of them. Nothing otherwise, with the refusal's
    // reason in *refusal.
    static std::optional<InstallRequest> Read(const Velmora::Platform::xpc::object_t& message, std::string* refusal);
};
} // namespace Velmora::Helper
