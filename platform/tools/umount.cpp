// umount -f MOUNTPOINT: removes a mount point made by hdiutil attach, nothing else.
#include <iostream>
#include <string>

#include "basictools/program/ProgramConventions.h"
#include "platform/archive/DiskImage.h"

using namespace Velmora::Platform;

namespace
{
const char* const kUsage = "usage: umount -f MOUNTPOINT\n";
} // namespace

int main(int argc, char** argv)
{
    if (Velmora::ProgramConventions::AnswerHelpOrVersion(argc, argv, "umount", kUsage))
        return 0;
    if (argc != 3 || std::string(argv[1]) != "-f")
    {
        std::cerr << kUsage;
        return 2;
    }
    std::string error;
    if (DiskImage::Detach(argv[2], &error))
        return 0;
    std::cerr << "umount: " << error << '\n';
    return 1;
}
