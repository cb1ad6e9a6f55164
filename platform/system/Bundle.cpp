#include "platform/system/Bundle.h"

#include <boost/filesystem.hpp>
#include <plist/plist.h>

#include "basictools/boundedfile.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform
{
namespace
{
fs::path FindInfoPlist(const fs::path& bundle)
{
    boost::system::error_code ec;
    const fs::path application = bundle / "Contents" / "Info.plist";
    if (fs::is_regular_file(application, ec))
        return application;
    return bundle / "Info.plist";
}

// The top-level dictionary of the property list, or null.
std::shared_ptr<void> ReadInfoDictionary(const fs::path& infoPlist)
{
    std::string bytes;
    if (ReadBoundedFile(infoPlist, Bundle::kMaxInfoPlistSize, bytes) != BoundedRead::kRead || bytes.empty())
        return nullptr;
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    if (!parsed)
        return nullptr;
    std::shared_ptr<void> root(parsed, plist_free);
    if (plist_get_node_type(root.get()) != PLIST_DICT)
        return nullptr;
    return root;
}

// The dictionary's value for key. A binary property list may carry keys that
// are not strings, or strings with NUL bytes, on which the library's key
// accessors assert; keys are therefore checked by type and compared only.
plist_t FindValue(plist_t dictionary, const std::string& key)
{
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dictionary, &iter);
    if (!iter)
        return nullptr;
    plist_t found = nullptr;
    for (;;)
    {
        plist_t value = nullptr;
        plist_dict_next_item(dictionary, iter, nullptr, &value);
        if (!value)
            break;
        const plist_t keyNode = plist_dict_item_get_key(value);
        if (keyNode && plist_get_node_type(keyNode) == PLIST_KEY && plist_key_val_compare(keyNode, key.c_str()) == 0)
        {
            found = value;
            break;
        }
    }
    std::free(iter);
    return found;
}
} // namespace

std::unique_ptr<Bundle> Bundle::Create(const std::string& path)
{
    boost::system::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec))
        return nullptr;
    return std::unique_ptr<Bundle>(new Bundle(ReadInfoDictionary(FindInfoPlist(path))));
}

Bundle::Bundle(std::shared_ptr<void> info) : mInfo(std::move(info))
{
}

std::optional<std::string> Bundle::GetInfoString(const std::string& key) const
{
    if (!mInfo)
        return std::nullopt;
    const plist_t value = FindValue(mInfo.get(), key);
    if (!value || plist_get_node_type(value) != PLIST_STRING)
        return std::nullopt;
    const char* text = plist_get_string_ptr(value, nullptr);
    if (!text)
        return std::nullopt;
    return std::string(text);
}
} // namespace Velmora::Platform
