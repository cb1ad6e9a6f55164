/*
 * Builds the canonical text of a release statement, reads and writes strict base64, lists the key
 * lines of a keys file, and checks Ed25519 signatures with OpenSSL. ReleaseStatement returns empty
 * for facts it will not represent, so such facts never yield a message. ReleaseKey::FromBase64 and
 * the keys both pass through DecodeBase64, which checks the text's form, decodes it, then
 * re-encodes the bytes and requires the same text, so each byte string has exactly one accepted
 * text.
 */
#include "platform/release/ReleaseSignature.h"

#include <memory>
#include <sstream>

#include <openssl/evp.h>

namespace Velmora::Platform
{
namespace
{
bool IsPrintable(const std::string& value)
{
    // Bytes below 0x20 and DEL are refused, since a line feed inside a field would add a line to
    // the statement. Bytes from 0x80 up pass, so UTF-8 text is allowed.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string Trimmed(const std::string& line)
{
    // Strips spaces, tabs and carriage returns from both ends: "  key \r" gives "key", and an
    // all-blank line gives an empty text.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

bool IsBase64Character(char c)
{
    // Standard alphabet only. '=' is left to the padding count, and the URL-safe '-' and '_' are
    // refused.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
} // namespace

bool IsLowercaseSha256(const std::string& value)
{
    if (value.size() != 64)
        return false;
    for (char c : value)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string ReleaseStatement(const ReleaseFacts& facts)
{
    // Checks every text field except the SHA-256, which has its own stricter check.
    for (const std::string* field : {&facts.type, &facts.sku, &facts.platform, &facts.version})
        if (field->empty() || !IsPrintable(*field))
            return {};
    if (!IsLowercaseSha256(facts.sha256))
        return {};
    // Every line, the last included, ends in a line feed. A size of 1024 becomes the line
    // "size=1024".
    return std::string(kReleaseStatementFormat) + "\n" + "type=" + facts.type + "\n" + "sku=" + facts.sku + "\n" +
           "platform=" + facts.platform + "\n" + "version=" + facts.version + "\n" +
           "size=" + std::to_string(facts.size) + "\n" + "sha256=" + facts.sha256 + "\n";
}

std::string EncodeBase64(const std::string& bytes)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 5 bytes need 8 + 1. The resize below then drops the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::optional<std::string> DecodeBase64(const std::string& text)
{
    // EVP_DecodeBlock skips blanks and accepts padding in odd places: check the form first.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // At most two trailing '=' count as padding. A '=' anywhere else fails the character loop
    // below.
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!IsBase64Character(text[i]))
            return std::nullopt;
    // EVP_DecodeBlock writes three bytes for every four characters, padding included: 8 characters
    // ending in "==" give 6 bytes, and the resize below keeps 4.
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Any other count means the library read the text differently from the form checked above.
    if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size())
        return std::nullopt;
    bytes.resize(bytes.size() - padding);
    // Bits below the last character's share must be zero, so that each value has one text.
    if (EncodeBase64(bytes) != text)
        return std::nullopt;
    return bytes;
}

std::optional<ReleaseKey> ReleaseKey::FromBase64(const std::string& text)
{
    const std::optional<std::string> bytes = DecodeBase64(text);
    // 32 bytes encode to 44 characters with one '=', so any other length or padding is refused.
    if (!bytes || bytes->size() != kSize)
        return std::nullopt;
    std::array<unsigned char, kSize> raw{};
    std::copy(bytes->begin(), bytes->end(), raw.begin());
    return ReleaseKey(raw);
}

bool ReleaseKey::Verifies(const std::string& message, const std::string& signature) const
{
    // A wrong-length signature is refused before any OpenSSL call.
    if (signature.size() != kSignatureSize)
        return false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, mBytes.data(), mBytes.size()), &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string ReleaseKey::ToBase64() const
{
    return EncodeBase64(std::string(mBytes.begin(), mBytes.end()));
}
std::vector<std::pair<int, std::string>> ReleaseKeyLines(const std::string& text)
{
    std::vector<std::pair<int, std::string>> keys;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);)
    {
        // Blank and "#" lines are counted too, so the numbers match the file's own lines.
        ++number;
        const std::string content = Trimmed(line);
        // A "#" counts as a comment only as the first character after trimming.
        if (!content.empty() && content[0] != '#')
            keys.emplace_back(number, content);
    }
    return keys;
}
} // namespace Velmora::Platform
