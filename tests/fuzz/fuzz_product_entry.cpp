// One resource entry: the factory's key rules, the version rules, the OS range and the
// signature check of the release it describes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "basictools/logger/CLog.h"
#include "platform/system/SystemVersion.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ReleaseTrust.h"

using namespace Velmora::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        CSingleton<CLog>::getInstance()->ClearCategories();
        Velmora::Platform::OverrideSystemVersion(Velmora::Platform::SystemVersion{10, 13, 6});
        return true;
    }();
    (void)quiet;
    // The key that signed the corpus's signed entry.
    static const ReleaseTrust trust = ReleaseTrust::Load("sjyqd2sk8bCjKtntzXjS1ae0dNC9kC+1v5UiAGwdR8g=", "");

    const std::string text(reinterpret_cast<const char*>(data), size);
    ProductDescription::StringVersionToInt(text);

    boost::property_tree::ptree entry;
    if (!HttpResourceClient::ParseJson(text, entry))
        return 0;
    ProductDescription description;
    for (const std::string& sku : {std::string("ABC"), entry.get<std::string>("product_id", "")})
    {
        if (ProductDescriptionFactory().Create(sku, "soft", "", entry, description))
        {
            description.IsOsSupported();
            trust.Verify(description, "mac");
        }
    }
    return 0;
}
