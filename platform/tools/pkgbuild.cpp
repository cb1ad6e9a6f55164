// pkgbuild --root FOLDER OUT.pkg
#include <iostream>
#include <string>

#include "platform/archive/Package.h"

using namespace Velmora::Platform;

int main(int argc, char** argv)
{
    if (argc != 4 || std::string(argv[1]) != "--root")
    {
        std::cerr << "usage: pkgbuild --root FOLDER OUTPUT.pkg\n";
        return 2;
    }
    std::string error;
    if (Package::Build(argv[2], argv[3], &error))
        return 0;
    std::cerr << "pkgbuild: " << error << '\n';
    return 1;
}
