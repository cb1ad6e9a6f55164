#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

namespace Velmora::Publish
{
// One release of a product, as its maintainer describes it.
struct Release
{
    std::string sku;
    std::string type = "soft";
    std::string platform = "mac";
    std::string name;
    std::string version;
    boost::filesystem::path installer;
    std::string osMinVersion;
    std::string osMaxVersion;
    std::string osDisplayVersion;
    std::string productPage;
    // The maker's Ed25519 private key (PEM); empty: the release is not signed.
    boost::filesystem::path signKey;
};

// Writes the resource list of a release under a web server's document root, at
// <root>/api/resources/<type>/<sku>/<platform>/latest, and copies the installer beside it.
// The installer is then served at <base URL>/api/resources/<type>/<sku>/<platform>/<file name>.
class ResourceListPublisher
{
public:
    ResourceListPublisher(boost::filesystem::path documentRoot, std::string baseUrl);

    // Throws std::runtime_error with a message for the maintainer when the release is
    // unusable or a file cannot be written. A failed run leaves the previous release served.
    // Returns the path of the written document.
    boost::filesystem::path Publish(const Release& release) const;

    // The resource list document: {"total": 1, "resources": [entry]}. A signed release's
    // entry also has "sha256" and "signature"; both are left out when signature is empty.
    boost::property_tree::ptree Document(const Release& release, const std::string& permalink, std::uintmax_t size,
                                         const std::string& checksum, const std::string& sha256 = std::string(),
                                         const std::string& signature = std::string()) const;

private:
    boost::filesystem::path mDocumentRoot;
    std::string mBaseUrl;
};
} // namespace Velmora::Publish
