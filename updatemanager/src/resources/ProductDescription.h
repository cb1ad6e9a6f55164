#pragma once

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Velmora::UpdateManager
{
// What is known about one product: the version installed here and the latest release.
struct ProductDescription
{
    std::string localVersion;
    std::string name;
    std::string sku;
    std::string type;
    std::string version;
    std::string permalink;
    std::string productPage;
    std::string releaseNotes;
    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    std::uint64_t size = 0;
    std::string checksum;
    // The maker's signature of the release (Ed25519, base64) and the installer's SHA-256
    // (lowercase hex) that it covers; both empty for an unsigned release.
    std::string sha256;
    std::string signature;

    // Packs up to four dotted components of 16 bits each, the first one highest;
    // 0 when the text has fewer than two components or one that is not a number.
    static std::uint64_t StringVersionToInt(const std::string& version);

    // Whether the running system's version lies within platformMinVersion and platformMaxVersion.
    bool IsOsSupported() const;
};

// Fills a ProductDescription from the first resource entry of the server's answer.
class ProductDescriptionFactory
{
public:
    // True when the entry belongs to the SKU and holds every required key.
    virtual bool Create(const std::string& sku, const std::string& type, const std::string& localVersion,
                        const boost::property_tree::ptree& entry, ProductDescription& description);

    virtual ~ProductDescriptionFactory() = default;
};
} // namespace Velmora::UpdateManager
