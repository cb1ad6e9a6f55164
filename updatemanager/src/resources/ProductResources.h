#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Velmora::UpdateManager
{
// The resource server's answer for one product, checked: "total" must match the
// entries of "resources", whose first entry describes the latest release.
class ProductResources
{
public:
    explicit ProductResources(boost::property_tree::ptree& resources);

    void Init(boost::property_tree::ptree& resources);

    // "/api/resources/<type>/<sku>/<platform>/<release>", each element percent-encoded
    // where it holds anything but letters, digits, "-", "_", "." and "~".
    static std::string CreatePath(const std::string& sku, const std::string& type, const std::string& platform,
                                  const std::string& release);

    bool IsValidResources() const;
    const boost::property_tree::ptree& GetProductProperties() const;

    // Prints the product properties to standard output, one node a line.
    void Show() const;
    void Show(const std::string& name, const boost::property_tree::ptree& tree, int depth) const;

private:
    bool mValid = false;
    boost::property_tree::ptree mProductProperties;
};
} // namespace Velmora::UpdateManager
