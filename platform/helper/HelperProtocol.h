#pragma once

// What the updater and the privileged helper tool say to each other. Both sides and
// their tests take the words from here, so that neither can drift from the other.
//
// Request: a dictionary with kSourceKey = the sender's name (kClientName) as a
// string, kMessageKey = the text kRunPrefix + kInstallerCommand + <package path> as
// data, and kAuthorizationKey = a one-time authorization as data.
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

inline constexpr const char* kRunPrefix = "run ";
// The only command the helper runs: the package installer, silent, onto the root volume.
inline constexpr const char* kInstallerCommand = "/usr/sbin/installer -verboseR -target / -pkg ";
inline constexpr const char* kSuccessReply = "ok";
} // namespace Velmora::HelperProtocol
