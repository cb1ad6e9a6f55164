#pragma once

#include <cstring>
#include <optional>
#include <string>

// What the updater, root's blessing side and the privileged helper tool say to each
// other. Every side and its tests take the words from here, so that none can drift from
// the others. This header includes nothing of ours: every layer may use it.
//
// Every request is a dictionary with kRequestTypeKey, a string naming its type
// (RequestType); the helper refuses a request without a type it knows.
//
// Install request (kInstallRequest), from a recorded updater of the served user:
// - kSourceKey: the sender's name (kClientName), a string;
// - kMessageKey: the text kRunPrefix + kInstallerCommand + <the disk image's file name>
//   (a name, no folder), as data;
// - kAuthorizationKey: a one-time authorization granted for an install, as data;
// - kImageKey: the disk image, a descriptor of a regular file opened for reading;
// - kImageSha256Key: the SHA-256 of the image as the updater computed it while
//   downloading it, 64 lowercase hex digits, a string;
// - for a signed release, the facts of the release statement but its SHA-256 (which is
//   kImageSha256Key's), as strings: kReleaseTypeKey, kReleaseSkuKey,
//   kReleasePlatformKey, kReleaseVersionKey, kReleaseSizeKey (decimal), and
//   kReleaseSignatureKey, the base64 of the maker's signature over that statement.
// The helper installs the package at the top of the image from a copy of its own, and
// only when that copy's SHA-256 is kImageSha256Key and, where release keys are trusted,
// the signature verifies.
//
// Grant request (kGrantRequest), from root alone: root hands the helper a one-time
// authorization for one request of one user.
// - kSourceKey: kGrantSourceName, a string;
// - kGrantKey: the authorization, as data;
// - kGrantUserKey: the user it is for, as decimal text;
// - kGrantForKey: the type of the request it authorizes, a string (RequestType);
// - kGrantImageKey: the SHA-256 of the one disk image it may install, a string.
//
// Reply: a dictionary whose kMessageKey data is kSuccessReply when the request was
// served; a refused request's begins with kRefusedPrefix and says why; any other text
// is why a request that was served failed.
namespace Velmora::HelperProtocol
{
inline constexpr const char* kHelperName = "UpdaterHelper";              // program and service name
inline constexpr const char* kHelperLabel = "com.Velmora.UpdaterHelper"; // mach service label
inline constexpr const char* kClientName = "updater";                    // the updater's source name
inline constexpr const char* kGrantSourceName = "authorization";         // root's source name when granting

inline constexpr const char* kRequestTypeKey = "request-type";
inline constexpr const char* kSourceKey = "source";
inline constexpr const char* kMessageKey = "message";

// Install request.
inline constexpr const char* kAuthorizationKey = "authorization";
inline constexpr const char* kImageKey = "image";
inline constexpr const char* kImageSha256Key = "image-sha256";
inline constexpr const char* kReleaseTypeKey = "release-type";
inline constexpr const char* kReleaseSkuKey = "release-sku";
inline constexpr const char* kReleasePlatformKey = "release-platform";
inline constexpr const char* kReleaseVersionKey = "release-version";
inline constexpr const char* kReleaseSizeKey = "release-size";
inline constexpr const char* kReleaseSignatureKey = "release-signature";

// Grant request.
inline constexpr const char* kGrantKey = "grant";
inline constexpr const char* kGrantUserKey = "user";
inline constexpr const char* kGrantForKey = "grant-for";
inline constexpr const char* kGrantImageKey = "image-sha256";

inline constexpr const char* kRunPrefix = "run ";
// The only command the helper runs: the package installer, silent, onto the root volume.
inline constexpr const char* kInstallerCommand = "/usr/sbin/installer -verboseR -target / -pkg ";
// The only kind of file it installs from.
inline constexpr const char* kDiskImageExtension = ".dmg";

inline constexpr const char* kSuccessReply = "ok";
inline constexpr const char* kRefusedPrefix = "refused: ";

enum class RequestType
{
    kInstall,
    kGrant,
};
inline constexpr const char* kInstallRequest = "install";
inline constexpr const char* kGrantRequest = "grant";

// The name a request type goes by in kRequestTypeKey and kGrantForKey.
inline const char* NameOf(RequestType type)
{
    return type == RequestType::kInstall ? kInstallRequest : kGrantRequest;
}

// The type a name stands for; none for a missing or unknown name.
inline std::optional<RequestType> RequestTypeNamed(const char* name)
{
    for (const RequestType type : {RequestType::kInstall, RequestType::kGrant})
        if (name != nullptr && std::strcmp(name, NameOf(type)) == 0)
            return type;
    return std::nullopt;
}

// The reply that refuses a request for reason.
inline std::string Refusal(const std::string& reason)
{
    return kRefusedPrefix + reason;
}

inline bool IsRefusal(const std::string& reply)
{
    return reply.rfind(kRefusedPrefix, 0) == 0;
}
} // namespace Velmora::HelperProtocol
