/*
 * Turns one resource entry of the server's answer into a ProductDescription and compares dotted
 * versions. ProductDescriptionFactory::Create reads the entry's keys and converts the size text
 * with ParseSize. When the entry carries release notes HTML, Create writes them through
 * SaveReleaseNotes into a temp folder under the resources folder and keeps the file URL.
 * StringVersionToInt packs a dotted version into one 64-bit number through ParseComponent.
 * IsOsSupported compares the running system's packed version with the packed limits the entry
 * gave.
 */
#include "updatemanager/src/resources/ProductDescription.h"

#include <charconv>
#include <fstream>
#include <vector>

#include <Poco/URI.h>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>

#include "basictools/logger/CLog.h"
#include "basictools/resources.h"
#include "platform/system/SystemVersion.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/PathElement.h"

namespace Velmora::UpdateManager
{
namespace
{
// A decimal number of digits only; anything else counts as absent.
std::uint64_t ParseSize(const std::string& text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars must consume the whole text: "1024" gives 1024, while "12a", "-5" or an empty
    // text give 0, the same as a missing size.
    const auto [last, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && last == end ? value : 0;
}

// One version component, read as lexical_cast to unsigned short reads it: an optional
// "+" or "-", then decimal digits only, at most 65535; "-" negates modulo 65536.
bool ParseComponent(const std::string& text, unsigned short& value)
{
    std::size_t at = 0;
    // The sign is noted before it is skipped: "-1" gives 65535 and "+7" gives 7.
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-'))
        at = 1;
    // An empty text or a lone sign holds no digit and fails, so a version such as "1..2" packs to
    // 0 as a whole.
    if (at == text.size())
        return false;
    unsigned int magnitude = 0;
    for (; at < text.size(); ++at)
    {
        if (text[at] < '0' || text[at] > '9')
            return false;
        magnitude = magnitude * 10 + static_cast<unsigned int>(text[at] - '0');
        // Checked after each digit, so the sum stays small however long the text is: "70000" fails
        // at its last digit.
        if (magnitude > 65535)
            return false;
    }
    value = static_cast<unsigned short>(negative ? (65536 - magnitude) % 65536 : magnitude);
    return true;
}

// The folder that must already exist for the release notes folder to be made in it.
std::string ParentFolder(std::string folder)
{
    // Trailing separators are dropped first so that "/a/b/temp/" yields "/a/b"; only "/" is
    // searched for the last separator, and a path without one gives an empty text, for which
    // nothing is written.
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    const std::string::size_type slash = folder.rfind('/');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

// Writes the release notes to "<resources folder>temp/<SKU>.html" and returns its file URL,
// or an empty text when they could not be written.
std::string SaveReleaseNotes(const std::string& sku, const std::string& html)
{
    const std::string folder = CSingleton<Velmora::Resources>::getInstance()->folder;
    if (folder.empty())
        Log()->buildLog("description", eLogError, "Resources Folder not yet defined");
    // The folder text is joined directly with "temp", so the resources folder must end in a
    // separator: "/opt/res/" gives "/opt/res/temp".
    const std::string tempFolder = folder + "temp";
    try
    {
        const std::string parent = ParentFolder(tempFolder);
        // create_directory makes only the last level, so when the parent is missing the notes are
        // dropped rather than a chain of folders being built.
        if (!boost::filesystem::exists(parent))
            return {};
        if (!boost::filesystem::exists(tempFolder))
            boost::filesystem::create_directory(tempFolder);
    }
    catch (const boost::filesystem::filesystem_error& e)
    {
        Log()->buildLog("description", eLogError, "Create", e.what(), "\n[LOG] ## dest_dir = ", tempFolder);
        return {};
    }

    // The encoded SKU is the file name, so each SKU has one notes file, truncated and rewritten on
    // each call.
    const std::string file = tempFolder + "/" + EncodePathElement(sku) + ".html";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        return {};
    out << html;
    out.close();
    std::string url;
    Poco::URI::encode("file://" + file, "", url);
    return url;
}
} // namespace

std::uint64_t ProductDescription::StringVersionToInt(const std::string& version)
{
    std::vector<std::string> components;
    // Splitting on "." keeps empty components, which then fail ParseComponent.
    boost::algorithm::split(components, version, boost::algorithm::is_any_of("."));
    // A single number such as "5" is refused here.
    if (components.size() < 2)
        return 0;
    std::uint64_t packed = 0;
    // Exactly four 16-bit slots are filled, missing components as 0 and extra ones ignored:
    // "1.2.3" packs to 1<<48 | 2<<32 | 3<<16.
    for (std::size_t index = 0; index < 4; ++index)
    {
        unsigned short value = 0;
        if (index < components.size() && !ParseComponent(components[index], value))
            return 0;
        packed = (packed << 16) | value;
    }
    return packed;
}

bool ProductDescription::IsOsSupported() const
{
    const Platform::SystemVersion system = Platform::GetSystemVersion();
    const std::uint64_t os =
        StringVersionToInt(std::to_string(system.majorVersion) + "." + std::to_string(system.minorVersion) + "." +
                           std::to_string(system.bugFixVersion));
    // An unreadable system version packs to 0, and the product is then treated as supported.
    if (os == 0)
        return true;
    bool supported = true;
    if (!platformMinVersion.empty())
        supported = os >= StringVersionToInt(platformMinVersion);
    // The added last component makes the maximum admit every later release within it.
    if (!platformMaxVersion.empty())
        supported = supported && StringVersionToInt(platformMaxVersion + ".65535") >= os;
    return supported;
}

bool ProductDescriptionFactory::Create(const std::string& sku, const std::string& type, const std::string& localVersion,
                                       const boost::property_tree::ptree& entry, ProductDescription& description)
{
    try
    {
        // A missing "product_sku" throws and ends in the catch below; "product_id" is optional,
        // and matching either one to sku is enough.
        const std::string productSku = entry.get<std::string>("product_sku");
        const std::string productId = entry.get<std::string>("product_id", "");
        if (productSku != sku && productId != sku)
        {
            Log()->buildLog("description", eLogError, "Failed to find sku\n[LOG] ## sku = ", productSku,
                            "\n[LOG] ## inSKU = ", sku);
            return false;
        }
        // Fields are written as they are read, so when a later required key ("name", "permalink",
        // "version") is missing, the description is left partly filled while false is returned.
        description.sku = sku;
        description.type = type;
        description.localVersion = localVersion;
        description.name = entry.get<std::string>("name");
        description.permalink = entry.get<std::string>("permalink");
        description.version = entry.get<std::string>("version");
        // An empty or absent product page link falls back to "resources_site_link", which is then
        // required.
        description.productPage = entry.get<std::string>("links.product_page.href", "");
        if (description.productPage.empty())
            description.productPage = entry.get<std::string>("resources_site_link");
        const std::string releaseNotes = entry.get<std::string>("release_notes_html", "");
        // Notes are written only when the entry has some; a failed write stores an empty URL.
        if (!releaseNotes.empty())
            description.releaseNotes = SaveReleaseNotes(sku, releaseNotes);
        description.platformMinVersion = entry.get<std::string>("platform_min_version", "");
        description.platformMaxVersion = entry.get<std::string>("platform_max_version", "");
        description.platformDisplayVersion = entry.get<std::string>("platform_display_version", "");
        // Optional keys default to empty text; an absent or non-numeric size becomes 0.
        description.size = ParseSize(entry.get<std::string>("size", ""));
        description.checksum = entry.get<std::string>("checksum", "");
        description.sha256 = entry.get<std::string>("sha256", "");
        description.signature = entry.get<std::string>("signature", "");
        return true;
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        Log()->buildLog("description", eLogError, "Create", e.what());
        return false;
    }
}
} // namespace Velmora::UpdateManager
