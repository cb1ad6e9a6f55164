// Confirm files are read back from the download folder: whatever they hold, the
// status computation ends in one of its statuses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/TempFolder.h"
#include "updatemanager/src/resources/Installer.h"

using namespace Velmora::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Velmora::Testing::TempFolder folder;
    static const boost::filesystem::path installerFile = folder.Write("Product.dmg", std::string(1000, 'x'));

    folder.Write("Product.dmg.confirm", std::string(reinterpret_cast<const char*>(data), size));
    Installer installer;
    installer.SetURLAndFile("http://127.0.0.1/Product.dmg", installerFile);
    installer.SetStatus(kUnknown);
    installer.ComputeStatus("1.0", "2.0");
    const UpdateStatus status = installer.GetStatus();
    if (status == kDownloadPaused ? installer.GetStartingPosition() != 1000 : status != kInstallerAvailable)
        std::abort();
    return 0;
}
