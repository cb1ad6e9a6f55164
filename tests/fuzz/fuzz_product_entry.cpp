// One resource entry: the factory's key rules, the version rules and the OS range.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "basictools/logger/CLog.h"
#include "platform/SystemVersion.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductDescription.h"

using namespace Velmora::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        CSingleton<CLog>::getInstance()->ClearCategories();
        Velmora::Platform::OverrideSystemVersion(Velmora::Platform::SystemVersion{10, 13, 6});
        return true;
    }();
    (void)quiet;

    const std::string text(reinterpret_cast<const char*>(data), size);
    ProductDescription::StringVersionToInt(text);

    boost::property_tree::ptree entry;
    if (!HttpResourceClient::ParseJson(text, entry))
        return 0;
    ProductDescription description;
    for (const std::string& sku : {std::string("ABC"), entry.get<std::string>("product_id", "")})
    {
        if (ProductDescriptionFactory().Create(sku, "soft", "", entry, description))
            description.IsOsSupported();
    }
    return 0;
}
