// A bundle's Info.plist is read as found on disk, in XML or binary form.
#include "basictools/sharedobject.h"
#include "tests/fuzz/FuzzFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Velmora::Testing::FuzzFolder folder;
    static const boost::filesystem::path bundle = [] {
        boost::filesystem::create_directories(folder.Path() / "P.app" / "Contents");
        return folder.Path() / "P.app";
    }();
    Velmora::Testing::FuzzFolder::Write(bundle / "Contents" / "Info.plist", data, size);
    std::string version;
    Velmora::SharedObject::GetBundleVersionMac(bundle.string(), version);
    return 0;
}
