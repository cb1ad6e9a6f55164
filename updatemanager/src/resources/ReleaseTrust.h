#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "platform/release/ReleaseSignature.h"
#include "updatemanager/src/resources/ProductDescription.h"

namespace Velmora::UpdateManager
{
using Platform::DecodeBase64;
using Platform::EncodeBase64;
using Platform::ReleaseFacts;
using Platform::ReleaseKey;
using Platform::ReleaseStatement;
using Platform::SignedRelease;

// The outcome of checking one release against the trusted keys.
struct ReleaseVerdict
{
    bool accepted = false;
    // Unset when no key is trusted; the signed SHA-256 of the installer when the release
    // is accepted; empty when it is refused.
    std::optional<std::string> sha256;
    // Why the release was refused.
    std::string reason;
};

// The public keys whose signatures make a release installable. Without any key, every
// release is accepted unchecked.
class ReleaseTrust
{
public:
    // The file of trusted keys, beside the program: one base64 key a line; blank lines
    // and lines starting with "#" are skipped.
    static constexpr const char* kKeysFileName = Platform::kReleaseKeysFileName;
    // A larger keys file is not read.
    static constexpr long kMaxKeysFileSize = 64 * 1024;

    // Trusts nothing: releases are not checked.
    ReleaseTrust() = default;

    // The keys built into this program and those of the keys file beside it.
    static ReleaseTrust ForThisProgram();
    // The keys of embedded (base64 keys separated by blanks) and of keysFile. The file
    // is read only when it is a regular file owned by root or by this process's user and
    // writable by nobody else; otherwise it is ignored with an error line. A malformed key
    // is skipped with an error line. Logs a warning when no key is trusted in the end.
    static ReleaseTrust Load(const std::string& embedded, const boost::filesystem::path& keysFile);

    bool Enforced() const { return !mKeys.empty(); }
    const std::vector<ReleaseKey>& Keys() const { return mKeys; }

    // Accepts the release when no key is trusted, or when the description carries the
    // installer's SHA-256 and a signature by one of the keys over the statement of its
    // own facts (platform being the platform the release was asked for).
    ReleaseVerdict Verify(const ProductDescription& description, const std::string& platform) const;

    // The release as the description says its maker signed it, whether or not any key
    // here can check that; nothing when the description carries no SHA-256 or signature.
    static std::optional<SignedRelease> Claimed(const ProductDescription& description, const std::string& platform);

private:
    void Add(const std::string& text, const std::string& origin);
    void AddFile(const boost::filesystem::path& keysFile);

    std::vector<ReleaseKey> mKeys;
};
} // namespace Velmora::UpdateManager
