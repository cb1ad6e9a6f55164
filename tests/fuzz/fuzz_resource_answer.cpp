// A resource server answer, as received: JSON parsing, the envelope checks and the
// product description built from the first entry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ProductResources.h"

using namespace Velmora::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The static initializer runs the log setup once per process rather than once per input.
    static const bool quiet = [] {
        CSingleton<CLog>::getInstance()->ClearCategories();
        return true;
    }();
    (void)quiet;

    boost::property_tree::ptree tree;
    // Input that is not JSON ends the run early, returning 0 as libFuzzer expects for every input.
    if (!HttpResourceClient::ParseJson(std::string(reinterpret_cast<const char*>(data), size), tree))
        return 0;
    const ProductResources resources(tree);
    // Only answers that pass the envelope checks go on to the factory.
    if (!resources.IsValidResources())
        return 0;
    const boost::property_tree::ptree& entry = resources.GetProductProperties();
    ProductDescription description;
    // The SKU is read from the entry itself and is empty when absent, so both present and missing
    // product_sku values reach the factory.
    if (ProductDescriptionFactory().Create(entry.get<std::string>("product_sku", ""), "soft", "1.0", entry,
                                           description))
    {
        description.IsOsSupported();
        // The results are discarded, so only crashes, hangs or sanitizer reports count as failures
        // here.
        ProductDescription::StringVersionToInt(description.version);
    }
    return 0;
}
