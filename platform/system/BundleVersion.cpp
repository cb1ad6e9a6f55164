/*
 * Reads CFBundleVersion from a bundle's information dictionary and rewrites it as three or four
 * dot-separated decimal numbers. Any fifth or later piece is ignored.
 */
#include <stdexcept>
#include <vector>

#include "basictools/sharedobject.h"
#include "basictools/stlutils.h"
#include "platform/system/Bundle.h"

namespace Velmora
{
namespace
{
// The version text must fit a 30-byte buffer with its terminating NUL.
constexpr std::size_t kMaxVersionLength = 29;
} // namespace

bool SharedObject::GetBundleVersionMac(const std::string& bundlePath, std::string& version)
{
    const std::unique_ptr<Platform::Bundle> bundle = Platform::Bundle::Create(bundlePath);
    if (!bundle)
        return false;
    const std::optional<std::string> text = bundle->GetInfoString("CFBundleVersion");
    // Texts longer than 29 characters are refused before parsing.
    if (!text || text->size() > kMaxVersionLength)
        return false;

    std::vector<std::string> pieces;
    stlutils::tokenize(*text, pieces, ".", false);
    if (pieces.size() < 3)
        return false;
    try
    {
        // Going through stoul and back drops leading zeros, so "01.2.003" becomes "1.2.3". stoul
        // stops at the first non-digit, so a piece like "3rc" gives 3.
        version = std::to_string(std::stoul(pieces[0], nullptr, 10)) + "." +
                  std::to_string(std::stoul(pieces[1], nullptr, 10)) + "." +
                  std::to_string(std::stoul(pieces[2], nullptr, 10));
        if (pieces.size() >= 4)
            version += "." + std::to_string(std::stoul(pieces[3], nullptr, 10));
    }
    catch (const std::logic_error&)
    {
        return false;
    }
    return true;
}
} // namespace Velmora
