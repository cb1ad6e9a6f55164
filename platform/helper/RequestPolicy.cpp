/*
 * Turns install and grant messages into typed requests, or into a refusal text. ReadInstall checks
 * in a fixed order and stops at the first failure: the command text and image name, the image
 * descriptor, the SHA-256, and then the optional signed-release facts, which must come all
 * together. ReadGrant checks only that a user and a known request type are named.
 */
#include "platform/helper/RequestPolicy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/protocol/HelperProtocol.h"
#include "platform/system/UserId.h"

namespace xpc = Velmora::Platform::xpc;
namespace HelperProtocol = Velmora::HelperProtocol;

namespace Velmora::Helper
{
namespace
{
constexpr std::size_t kMaxNameLength = 255;

// Bytes 0x00 to 0x1F and 0x7F count; bytes from 0x80 up, as in UTF-8 names, pass.
bool HasControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto code = static_cast<unsigned char>(c);
        return code < 0x20 || code == 0x7f;
    });
}

// A missing key reads as empty data, so absent and empty values meet the same checks.
std::string Data(const xpc::object_t& message, const char* key)
{
    std::size_t length = 0;
    const void* bytes = xpc::dictionary_get_data(message, key, &length);
    return bytes ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

std::optional<std::string> String(const xpc::object_t& message, const char* key)
{
    const char* text = xpc::dictionary_get_string(message, key);
    return text ? std::optional<std::string>(text) : std::nullopt;
}

// The image's name after the fixed command; false when the text is anything else.
bool CheckCommand(const std::string& text, std::string* refusal)
{
    const std::string prefix = std::string(HelperProtocol::kRunPrefix) + HelperProtocol::kInstallerCommand;
    const std::string extension = HelperProtocol::kDiskImageExtension;
    if (text.compare(0, prefix.size(), prefix) != 0)
    {
        *refusal = "refused: the only request served is \"" + prefix + "<disk image name>\"";
        return false;
    }
    const std::string name = text.substr(prefix.size());
    // The name must be longer than the extension alone, at most 255 bytes, and free of control
    // characters and slashes, so it stays a single entry in one folder; it must also end in the
    // extension.
    if (name.size() <= extension.size() || name.size() > kMaxNameLength || HasControlCharacter(name) ||
        name.find('/') != std::string::npos ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
    {
        *refusal = "refused: the request does not name a disk image (a plain name ending in " + extension + ")";
        return false;
    }
    return true;
}

bool ParseSize(const std::string& text, std::uint64_t* size)
{
    // At most 19 digits keeps the value below 10^19, within a 64-bit unsigned integer, so stoull
    // cannot throw; a size of 0 is refused.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *size = std::stoull(text);
    return *size > 0;
}
} // namespace

std::optional<InstallRequest> RequestPolicy::ReadInstall(const xpc::object_t& message, std::string* refusal)
{
    if (!CheckCommand(Data(message, HelperProtocol::kMessageKey), refusal))
        return std::nullopt;
    InstallRequest request;
    request.image = Velmora::Platform::FileDescriptor(xpc::dictionary_dup_fd(message, HelperProtocol::kImageKey));
    struct stat info;
    // A write-only descriptor is refused, since the image must be read; the access mode is asked
    // only of a valid descriptor.
    const int access = request.image.Valid() ? ::fcntl(request.image.Get(), F_GETFL) & O_ACCMODE : -1;
    if (!request.image.Valid() || ::fstat(request.image.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (access != O_RDONLY && access != O_RDWR))
    {
        *refusal = "refused: the request carries no disk image open for reading";
        return std::nullopt;
    }
    request.sha256 = String(message, HelperProtocol::kImageSha256Key).value_or("");
    if (!Velmora::Platform::IsLowercaseSha256(request.sha256))
    {
        *refusal = "refused: the request carries no SHA-256 of the image (64 lowercase hex digits)";
        return std::nullopt;
    }

    const char* const releaseKeys[] = {HelperProtocol::kReleaseTypeKey,     HelperProtocol::kReleaseSkuKey,
                                       HelperProtocol::kReleasePlatformKey, HelperProtocol::kReleaseVersionKey,
                                       HelperProtocol::kReleaseSizeKey,     HelperProtocol::kReleaseSignatureKey};
    // Counts the release keys present: none means an unsigned request, which ImageCheck accepts
    // only when no release keys are trusted; any count between none and all six is refused below.
    const auto given = std::count_if(std::begin(releaseKeys), std::end(releaseKeys),
                                     [&](const char* key) { return String(message, key).has_value(); });
    if (given == 0)
        return request;
    Velmora::Platform::ReleaseFacts facts;
    facts.type = String(message, HelperProtocol::kReleaseTypeKey).value_or("");
    facts.sku = String(message, HelperProtocol::kReleaseSkuKey).value_or("");
    facts.platform = String(message, HelperProtocol::kReleasePlatformKey).value_or("");
    facts.version = String(message, HelperProtocol::kReleaseVersionKey).value_or("");
    // Taken from the request, not from the message, so the signed statement is always about the
    // SHA-256 that is later matched against root's copy.
    facts.sha256 = request.sha256;
    request.signature = String(message, HelperProtocol::kReleaseSignatureKey).value_or("");
    // Example: a message with all six keys but a size of "0" or "12a" fails ParseSize and is
    // refused here, and so is a message with only five of the keys.
    if (static_cast<std::size_t>(given) != std::size(releaseKeys) ||
        !ParseSize(String(message, HelperProtocol::kReleaseSizeKey).value_or(""), &facts.size) ||
        Velmora::Platform::ReleaseStatement(facts).empty())
    {
        *refusal = "refused: the facts of the signed release are incomplete or malformed";
        return std::nullopt;
    }
    request.release = facts;
    return request;
}

std::optional<GrantRequest> RequestPolicy::ReadGrant(const xpc::object_t& message, std::string* refusal)
{
    GrantRequest grant;
    if (!Velmora::Platform::ParseUser(String(message, HelperProtocol::kGrantUserKey).value_or(""), &grant.user))
    {
        *refusal = HelperProtocol::Refusal("the grant names no user");
        return std::nullopt;
    }
    const std::optional<HelperProtocol::RequestType> authorizes =
        HelperProtocol::RequestTypeNamed(xpc::dictionary_get_string(message, HelperProtocol::kGrantForKey));
    if (!authorizes)
    {
        *refusal = HelperProtocol::Refusal("the grant names no request type");
        return std::nullopt;
    }
    grant.authorizes = *authorizes;
    // The token and the image digest are passed on as they are and may be empty; this reader
    // judges neither of them.
    grant.token = Data(message, HelperProtocol::kGrantKey);
    grant.imageSha256 = String(message, HelperProtocol::kGrantImageKey).value_or("");
    return grant;
}
} // namespace Velmora::Helper
