// A bundle's Info.plist is read as found on disk, in XML or binary form.
#include <cstdint>
#include <string>

#include "basictools/sharedobject.h"
#include "tests/support/TempFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Velmora::Testing::TempFolder folder;
    static const bool made = boost::filesystem::create_directories(folder.Path("P.app/Contents"));
    (void)made;
    folder.Write("P.app/Contents/Info.plist", std::string(reinterpret_cast<const char*>(data), size));
    std::string version;
    Velmora::SharedObject::GetBundleVersionMac(folder.Path("P.app").string(), version);
    return 0;
}
