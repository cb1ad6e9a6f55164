#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/protocol/HelperProtocol.h"
#include "platform/release/ReleaseSignature.h"
#include "platform/system/FileDescriptor.h"
#include "platform/xpc/Xpc.h"

namespace Velmora::Helper
{
// An install request, as the helper reads it (HelperProtocol.h).
struct InstallRequest
{
    Velmora::Platform::FileDescriptor image; // a regular file, open for reading
    std::string sha256;                      // what the updater computed while downloading it
    // For a signed release: the statement's facts (its SHA-256 is sha256) and the base64
    // signature over it.
    std::optional<Velmora::Platform::ReleaseFacts> release;
    std::string signature;
};

// Root's grant of a one-time authorization, as the helper reads it (HelperProtocol.h).
struct GrantRequest
{
    std::string token;                                 // not checked here
    uid_t user = static_cast<uid_t>(-1);               // whom it is for
    Velmora::HelperProtocol::RequestType authorizes{}; // the type of request it is for
    std::string imageSha256;                           // the one disk image it may install; may be empty
};

// Reads the requests the helper serves, one validator per request type: each returns
// the request, or nothing with the refusal's reason in *refusal.
class RequestPolicy
{
public:
    // An install request holds: the run prefix and the package installer's fixed command
    // line, then the name of a disk image; the image as a descriptor of a regular file
    // open for reading; its SHA-256; and either all the facts of a signed release and
    // its signature, or none of them.
    static std::optional<InstallRequest> ReadInstall(const Velmora::Platform::xpc::object_t& message,
                                                     std::string* refusal);

    // A grant request names the user (decimal, not the user -1) and the type of the
    // request it authorizes.
    static std::optional<GrantRequest> ReadGrant(const Velmora::Platform::xpc::object_t& message, std::string* refusal);
};
} // namespace Velmora::Helper
