#pragma once

// What the updater and the privileged helper tool say to each other. Both sides and
// their tests take the words from here, so that neither can drift from the other.
//
// Request: a dictionary with
// - kSourceKey: the sender's name (kClientName), a string;
// - kMessageKey: the text kRunPrefix + kInstallerCommand + <the disk image's file name>
//   (a name, no folder), as data;
// - kAuthorizationKey: a one-time authorization, as data;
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
// Reply: a dictionary whose kMessageKey data is kSuccessReply when the package was
// installed, and otherwise the reason it was refused or failed.
namespace Velmora::HelperProtocol
{
inline constexpr const char* kHelperName = "UpdaterHelper";              // program and service name
inline constexpr const char* kHelperLabel = "com.Velmora.UpdaterHelper"; // mach service label
inline constexpr const char* kClientName = "updater";                    // the updater's source name

inline constexpr const char* kSourceKey = "source";
inline constexpr const char* kMessageKey = "message";
inline constexpr const char* kAuthorizationKey = "authorization";
inline constexpr const char* kImageKey = "image";
inline constexpr const char* kImageSha256Key = "image-sha256";
inline constexpr const char* kReleaseTypeKey = "release-type";
inline constexpr const char* kReleaseSkuKey = "release-sku";
inline constexpr const char* kReleasePlatformKey = "release-platform";
inline constexpr const char* kReleaseVersionKey = "release-version";
inline constexpr const char* kReleaseSizeKey = "release-size";
inline constexpr const char* kReleaseSignatureKey = "release-signature";

inline constexpr const char* kRunPrefix = "run ";
// The only command the helper runs: the package installer, silent, onto the root volume.
inline constexpr const char* kInstallerCommand = "/usr/sbin/installer -verboseR -target / -pkg ";
// The only kind of file it installs from.
inline constexpr const char* kDiskImageExtension = ".dmg";
inline constexpr const char* kSuccessReply = "ok";
} // namespace Velmora::HelperProtocol
