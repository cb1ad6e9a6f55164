/*
 * Reads the string values of a bundle's Info.plist into a map once, when Create builds the Bundle;
 * GetInfoString then looks keys up in that map. A missing, oversized or unparsable file gives a
 * Bundle with no strings rather than a failure.
 */
#include "platform/Bundle.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/filesystem.hpp>
#include <plist/plist.h>

namespace fs = boost::filesystem;

namespace Velmora::Platform
{
namespace
{
struct PlistDeleter
{
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Prefers the application layout Contents/Info.plist. Otherwise it returns the top-level path,
// even when that file does not exist.
fs::path FindInfoPlist(const fs::path& bundle)
{
    boost::system::error_code ec;
    const fs::path application = bundle / "Contents" / "Info.plist";
    if (fs::is_regular_file(application, ec))
        return application;
    return bundle / "Info.plist";
}

// The file's bytes, or nothing when it is missing, unreadable or too large.
std::optional<std::string> ReadSmallFile(const fs::path& file)
{
    boost::system::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return std::nullopt;
    std::ifstream stream(file.string(), std::ios::binary);
    if (!stream)
        return std::nullopt;
    std::string bytes;
    char buffer[8192];
    // read fails on the last partial chunk, but gcount still holds its byte count, so those bytes
    // are appended before the loop stops.
    while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0)
    {
        bytes.append(buffer, static_cast<std::size_t>(stream.gcount()));
        // Checked after each chunk, so at most one chunk past the limit is read before giving up.
        if (bytes.size() > Bundle::kMaxInfoPlistSize)
            return std::nullopt;
    }
    // Only bad() is an error here; reaching the end of the file sets failbit as well as eofbit.
    if (stream.bad())
        return std::nullopt;
    return bytes;
}

std::map<std::string, std::string> ReadInfoStrings(const fs::path& infoPlist)
{
    std::map<std::string, std::string> strings;
    const std::optional<std::string> bytes = ReadSmallFile(infoPlist);
    if (!bytes || bytes->empty())
        return strings;

    plist_t parsed = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &parsed);
    // Owned from here on, so every return frees the parsed tree.
    const PlistPtr root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return strings;

    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root.get(), &iter);
    if (!iter)
        return strings;
    for (;;)
    {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root.get(), iter, &key, &value);
        // A null value ends the walk; the key is freed on this path too.
        if (!value)
        {
            std::free(key);
            break;
        }
        // Values of any type other than string are left out of the map.
        if (key && plist_get_node_type(value) == PLIST_STRING)
        {
            char* text = nullptr;
            plist_get_string_val(value, &text);
            if (text)
                strings[key] = text;
            std::free(text);
        }
        std::free(key);
    }
    std::free(iter);
    return strings;
}
} // namespace

std::unique_ptr<Bundle> Bundle::Create(const std::string& path)
{
    boost::system::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec))
        return nullptr;
    // A directory without a readable Info.plist still yields a Bundle. Only an empty path or one
    // that is not a directory returns null.
    return std::unique_ptr<Bundle>(new Bundle(ReadInfoStrings(FindInfoPlist(path))));
}

Bundle::Bundle(std::map<std::string, std::string> infoStrings)
    : mInfoStrings(std::move(infoStrings))
{
}

std::optional<std::string> Bundle::GetInfoString(const std::string& key) const
{
    const auto found = mInfoStrings.find(key);
    if (found == mInfoStrings.end())
        return std::nullopt;
    return found->second;
}
} // namespace Velmora::Platform
