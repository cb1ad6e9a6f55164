/*
 * Validates the resource server's answer for one product and keeps its first entry. The
 * constructor runs Init, which sets the valid flag only when "total" equals the number of children
 * of "resources", and the accessors then hand out that flag and entry. CreatePath builds the
 * request path, and Show prints the kept entry as a tree.
 */
#include "updatemanager/src/resources/ProductResources.h"

#include <iostream>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/PathElement.h"

namespace Velmora::UpdateManager
{
ProductResources::ProductResources(boost::property_tree::ptree& resources)
{
    Init(resources);
}

void ProductResources::Init(boost::property_tree::ptree& resources)
{
    CLog* log = Log();
    try
    {
        // A missing or non-integer "total" or a missing "resources" throws and is logged below,
        // leaving the answer invalid.
        const int total = resources.get<int>("total");
        const boost::property_tree::ptree entries = resources.get_child("resources");
        const std::size_t count = entries.size();
        if (count == 0)
        {
            log->buildLog(kManagerLogCategory, eLogWarning, "Resource is empty");
        }
        else if (total >= 0 && static_cast<std::size_t>(total) == count)
        {
            mValid = true;
            // Only the first entry is copied; the others are ignored once the count agrees.
            mProductProperties = entries.front().second;
        }
        else
        {
            log->buildLog(kManagerLogCategory, eLogError, "Invalid resources: ", "got ", count, " while ",
                          "total indicates ", total);
        }
    }
    catch (const std::exception& e)
    {
        log->buildLog(kManagerLogCategory, eLogError, "Error in resource parsing: ", e.what());
    }
    catch (...)
    {
        log->buildLog(kManagerLogCategory, eLogError, "Unknown error in resource parsing");
    }
}

std::string ProductResources::CreatePath(const std::string& sku, const std::string& type, const std::string& platform,
                                         const std::string& release)
{
    return "/api/resources/" + EncodePathElement(type) + "/" + EncodePathElement(sku) + "/" +
           EncodePathElement(platform) + "/" + EncodePathElement(release);
}

bool ProductResources::IsValidResources() const
{
    return mValid;
}

const boost::property_tree::ptree& ProductResources::GetProductProperties() const
{
    return mProductProperties;
}

void ProductResources::Show() const
{
    Show("", mProductProperties, 0);
}

void ProductResources::Show(const std::string& name, const boost::property_tree::ptree& tree, int depth) const
{
    // Indentation is one space per level, with negative depths treated as zero.
    const std::string indent(static_cast<std::size_t>(depth > 0 ? depth : 0), ' ');
    std::cout << indent << "+" << name << " : " << tree.data() << " {" << std::endl;
    // Each child is printed with its key, so nesting in the output mirrors the property tree.
    for (const auto& [key, child] : tree)
        Show(key, child, depth + 1);
    std::cout << indent << "}" << std::endl;
}
} // namespace Velmora::UpdateManager
