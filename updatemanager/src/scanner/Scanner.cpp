/*
 * Builds a map from each SKU to a set of version finders out of a JSON definition file, and asks
 * those sets for installed versions. Load checks the file, parses it with kMaxDefinitionFileSize
 * as the limit and passes each product's rules to AddProduct. AddProduct turns "file" rules into
 * FileVersionFinder and "regkey" rules of two or three strings into RegKeyVersionFinder. Both Scan
 * overloads report whatever version the set's Get writes, keyed as soft products.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include <memory>

#include <boost/property_tree/json_parser.hpp>

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/JsonFile.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/PathExists.h"

namespace Velmora::UpdateManager
{
namespace
{
using boost::property_tree::ptree;

// Each byte becomes one wide character, widened as a signed char.
std::wstring Widen(const std::string& text)
{
    // Bytes above 0x7F turn negative before widening: 'A' stays 0x41, while byte 0xE9 becomes the
    // wchar_t of -23 rather than U+00E9.
    std::wstring wide;
    wide.reserve(text.size());
    for (const char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
    return wide;
}

std::unique_ptr<VersionFinder> MakeRegKeyFinder(const ptree& strings)
{
    // The caller admits only two or three strings, so index stays within the array; with two, the
    // third string stays empty.
    std::wstring texts[3];
    int index = 0;
    for (const ptree::value_type& child : strings)
        texts[index++] = Widen(child.second.data());
    return std::make_unique<RegKeyVersionFinder>(texts[0], texts[1], texts[2]);
}
} // namespace

Scanner::Scanner(boost::filesystem::path definitionFile)
{
    mInitialized = Load(definitionFile);
}

bool Scanner::Load(boost::filesystem::path definitionFile)
{
    // An empty path skips the existence check; a failed check returns false without a log line.
    if (!definitionFile.empty())
    {
        boost::system::error_code ec;
        const bool exists = PathExists(definitionFile, ec);
        if (ec)
            return false;
        if (!exists)
        {
            Log()->buildLog(kManagerLogCategory, eLogWarning,
                            "Could not find scanner definition file: ", definitionFile.string());
            return false;
        }
    }

    ptree root;
    try
    {
        ReadJsonFile(definitionFile, root, kMaxDefinitionFileSize);
    }
    catch (const boost::property_tree::json_parser_error& e)
    {
        Log()->buildLog(kManagerLogCategory, eLogError, " Caught exception while parsing json file ",
                        definitionFile.string(), ": ", e.what());
        return false;
    }

    const ptree* products = nullptr;
    try
    {
        products = &root.get_child("scanner");
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        Log()->buildLog(kManagerLogCategory, eLogError,
                        "'scanner' node not found in scanner definition file: ", e.what());
        // A file without a "scanner" node is logged yet still counts as loaded, with no products.
        return true;
    }

    // Each product stands alone: a missing name, sku or rules is logged and only that product is
    // skipped; the name in the message is empty when name itself was missing.
    for (const ptree::value_type& product : *products)
    {
        std::string name;
        try
        {
            name = product.second.get<std::string>("name");
            const std::string sku = product.second.get<std::string>("sku");
            AddProduct(sku, product.second.get_child("rules"));
        }
        catch (const boost::property_tree::ptree_error& e)
        {
            Log()->buildLog(kManagerLogCategory, eLogWarning, "Bad scanner definition for product '", name,
                            "': ", e.what());
        }
    }
    return true;
}

bool Scanner::HasDefinition(const std::string& sku) const
{
    return mDefinitions.count(sku) != 0;
}

void Scanner::AddProduct(const std::string& sku, const ptree& rules)
{
    // operator[] creates the set even when no rule turns out usable, so HasDefinition is true and
    // Scan reports the SKU; a SKU listed twice gets both products' rules.
    VersionFinderSet& finders = mDefinitions[sku];
    for (const ptree::value_type& rule : rules)
    {
        // ptree::empty checks for children, so a rule given as a bare string is skipped along with
        // an empty object.
        if (rule.second.empty())
            continue;
        // Only a rule object's first member decides its kind; any further members are ignored.
        const std::string& kind = rule.second.front().first;
        const ptree& value = rule.second.front().second;
        if (kind == "file")
        {
            finders.Add(std::make_unique<FileVersionFinder>(value.data()));
        }
        else if (kind == "regkey")
        {
            if (value.size() != 2 && value.size() != 3)
            {
                Log()->buildLog(kManagerLogCategory, eLogWarning,
                                "Missing a string in RegkeyVersionFinder definition in json '", kind, "'");
                Log()->buildLog(kManagerLogCategory, eLogWarning, "Could not add Unknown Rule '", kind, "'");
                continue;
            }
            finders.Add(MakeRegKeyFinder(value));
        }
        else
        {
            Log()->buildLog(kManagerLogCategory, eLogWarning, "Could not add Unknown Rule '", kind, "'");
        }
    }
    Log()->buildLog(kManagerLogCategory, eLogInfo, std::to_string(finders.Size()), " scan rules to find ", sku);
}

std::pair<ProductKey, std::string> Scanner::Scan(const std::string& sku) const
{
    Log()->buildLog(kManagerLogCategory, eLogInfo, "Searching for ", sku);
    // Stays kNotInstalled only for a SKU without a definition.
    std::pair<ProductKey, std::string> result(ProductKey(sku, ProductType::kSoft), VersionFinder::kNotInstalled);
    const auto definition = mDefinitions.find(sku);
    if (definition != mDefinitions.end())
    {
        std::string version;
        bool found = false;
        // The found flag is not consulted: whatever Get writes into version is reported.
        definition->second.Get(version, found);
        result.second = version;
    }
    Log()->buildLog(kManagerLogCategory, eLogInfo, "Searching for ", "Found ", sku, "/", result.second);
    return result;
}

std::map<ProductKey, std::string> Scanner::Scan() const
{
    const CTiming timing("Complete Scan", true);
    Log()->buildLog(kManagerLogCategory, eLogInfo, "Complete Scan");
    std::map<ProductKey, std::string> result;
    for (const auto& [sku, finders] : mDefinitions)
    {
        std::string version;
        bool found = false;
        finders.Get(version, found);
        // Every defined SKU gets an entry, with the same version the single-SKU Scan reports for
        // it.
        result[ProductKey(sku, ProductType::kSoft)] = version;
    }
    return result;
}
} // namespace Velmora::UpdateManager
