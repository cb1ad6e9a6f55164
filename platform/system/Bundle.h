#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Velmora::Platform
{
// A bundle is a folder with an information property list: "Contents/Info.plist"
// for an application bundle, else "Info.plist" at the top of the folder. Both the
// XML and the binary property list formats are read.
class Bundle
{
public:
    // Larger Info.plist files are treated as unreadable.
    static constexpr std::uintmax_t kMaxInfoPlistSize = 4 * 1024 * 1024;

    // A null pointer when nothing or no folder exists at path. A folder without a
    // readable Info.plist is a bundle with an empty information dictionary.
    static std::unique_ptr<Bundle> Create(const std::string& path);

    // The string value of key in the information dictionary; nothing when the key
    // is missing or its value is not a string.
    std::optional<std::string> GetInfoString(const std::string& key) const;

private:
    explicit Bundle(std::shared_ptr<void> info);

    // The parsed property list; null when it is missing or unreadable.
    std::shared_ptr<void> mInfo;
};
} // namespace Velmora::Platform
