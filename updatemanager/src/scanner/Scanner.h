#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/scanner/VersionFinder.h"

namespace Velmora::UpdateManager
{
// Finds the installed version of each product named in a scanner definition file:
// {"scanner": [{"name": ..., "sku": ..., "rules": [{"file": path} | {"regkey": [key, a, b]}]}]}
class Scanner
{
public:
    // Larger definition files are refused.
    static constexpr std::uintmax_t kMaxDefinitionFileSize = 16 * 1024 * 1024;

    explicit Scanner(boost::filesystem::path definitionFile);

    // Reads the file and adds every product; false when it is missing or not JSON.
    bool Load(boost::filesystem::path definitionFile);
    bool IsInitialized() const { return mInitialized; }
    bool HasDefinition(const std::string& sku) const;
    // Appends a finder for every usable rule to the SKU's set.
    void AddProduct(const std::string& sku, const boost::property_tree::ptree& rules);

    // ((sku, "soft"), version), "not_installed" for a SKU without a definition.
    std::pair<ProductKey, std::string> Scan(const std::string& sku) const;
    // One entry per defined SKU.
    std::map<ProductKey, std::string> Scan() const;

private:
    std::map<std::string, VersionFinderSet> mDefinitions;
    bool mInitialized = false;
};
} // namespace Velmora::UpdateManager
