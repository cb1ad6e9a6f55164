#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a product's maker signs for a release, and the checking of those signatures.
// The updater checks a release before downloading it, and the helper tool checks the
// copy it installs, both with this code.
namespace Velmora::Platform
{
// What the maker of a product signs for one release: the text binds the installer's
// SHA-256 and size to the product, the platform and the version, so that a signature
// cannot be moved to another file or another release.
struct ReleaseFacts
{
    std::string type;
    std::string sku;
    std::string platform;
    std::string version;
    std::uint64_t size = 0;
    std::string sha256; // 64 lowercase hex digits
};

// A release as its maker signed it: the statement's facts and the base64 of the
// signature over the statement.
struct SignedRelease
{
    ReleaseFacts facts;
    std::string signature;
};

// The first line of every statement; a new layout gets a new line.
inline constexpr const char* kReleaseStatementFormat = "velmora-release-statement 1";

// True for 64 lowercase hex digits, the form of a SHA-256 in a statement.
bool IsLowercaseSha256(const std::string& value);

// The canonical statement: the format line, then type, SKU, platform, version, size and
// SHA-256 as "name=value" lines, each ending in a line feed. Empty when a field is empty
// or holds a control character, or when the SHA-256 is not 64 lowercase hex digits: such
// facts are never signed nor verified.
std::string ReleaseStatement(const ReleaseFacts& facts);

// Standard base64 with padding, no line breaks.
std::string EncodeBase64(const std::string& bytes);
// Strict reading of EncodeBase64's form: nothing when the text has any other character,
// a wrong length or misplaced padding.
std::optional<std::string> DecodeBase64(const std::string& text);

// An Ed25519 public key that release signatures are checked against.
class ReleaseKey
{
public:
    static constexpr std::size_t kSize = 32;
    static constexpr std::size_t kSignatureSize = 64;

    // The key from the base64 of its 32 raw bytes; nothing when the text is not that.
    static std::optional<ReleaseKey> FromBase64(const std::string& text);

    // Whether signature (raw bytes) is this key's Ed25519 signature of message.
    bool Verifies(const std::string& message, const std::string& signature) const;

    std::string ToBase64() const;
    bool operator==(const ReleaseKey& other) const { return mBytes == other.mBytes; }

private:
    explicit ReleaseKey(const std::array<unsigned char, kSize>& bytes) : mBytes(bytes) {}

    std::array<unsigned char, kSize> mBytes;
};
// The release keys built into the programs (configured with UPDATER_RELEASE_KEYS):
// base64 keys separated by blanks; empty when there are none.
const char* BuiltInReleaseKeys();

// The name of a file of trusted keys: one base64 key a line.
inline constexpr const char* kReleaseKeysFileName = "release-keys";

// The key texts of a keys file, each with its line number (from 1): every line but the
// blank ones and those starting with "#", without the blanks around it.
std::vector<std::pair<int, std::string>> ReleaseKeyLines(const std::string& text);
} // namespace Velmora::Platform
