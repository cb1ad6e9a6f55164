/*
 * Percent-encodes one path element byte by byte: IsUnreserved picks the bytes that stay, and
 * AppendEscaped writes each of the rest as uppercase "%XX".
 */
#include "updatemanager/src/resources/PathElement.h"

namespace Velmora::UpdateManager
{
namespace
{
bool IsUnreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

void AppendEscaped(unsigned char c, std::string& out)
{
    static const char kHex[] = "0123456789ABCDEF";
    out += '%';
    // High nibble first: a space, byte 0x20, becomes "%20".
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}
} // namespace

std::string EncodePathElement(const std::string& text)
{
    // For these two elements every byte is escaped, even the unreserved dot: "." becomes "%2E" and
    // ".." becomes "%2E%2E".
    const bool dotsOnly = text == "." || text == "..";
    std::string encoded;
    for (const char c : text)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (IsUnreserved(byte) && !dotsOnly)
            encoded += c;
        else
            AppendEscaped(byte, encoded);
    }
    return encoded;
}
} // namespace Velmora::UpdateManager
