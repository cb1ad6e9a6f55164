// umount -f MOUNTPOINT: removes a mount point made by hdiutil attach, nothing else.
#include <iostream>
#include <string>

#include "platform/archive/DiskImage.h"

using namespace Velmora::Platform;

int main(int argc, char** argv)
{
    if (argc != 3 || std::string(argv[1]) != "-f")
    {
        std::cerr << "usage: umount -f MOUNTPOINT\n";
        return 2;
    }
    std::string error;
    if (DiskImage::Detach(argv[2], &error))
        return 0;
    std::cerr << "umount: " << error << '\n';
    return 1;
}
