// Confirm files are read back from the download folder: whatever they hold, the
// status computation ends in one of its statuses.
#include <cstdlib>

#include "tests/fuzz/FuzzFolder.h"
#include "updatemanager/src/resources/Installer.h"

using namespace Velmora::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Velmora::Testing::FuzzFolder folder;
    static const boost::filesystem::path installerFile = [] {
        const boost::filesystem::path file = folder.Path() / "Product.dmg";
        const uint8_t byte = 'x';
        Velmora::Testing::FuzzFolder::Write(file, &byte, 1);
        boost::filesystem::resize_file(file, 1000);
        return file;
    }();

    Installer installer;
    installer.SetURLAndFile("http://127.0.0.1/Product.dmg", installerFile);
    Velmora::Testing::FuzzFolder::Write(installer.GetConfirmFile(), data, size);
    installer.SetStatus(kUnknown);
    installer.ComputeStatus("1.0", "2.0");
    const UpdateStatus status = installer.GetStatus();
    if (status == kDownloadPaused ? installer.GetStartingPosition() != 1000 : status != kInstallerAvailable)
        std::abort();
    return 0;
}
