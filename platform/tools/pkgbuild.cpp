// pkgbuild --root FOLDER OUT.pkg
#include <iostream>
#include <string>

#include "basictools/program/ProgramConventions.h"
#include "platform/archive/Package.h"

using namespace Velmora::Platform;

namespace
{
const char* const kUsage = "usage: pkgbuild --root FOLDER OUTPUT.pkg\n";
} // namespace

int main(int argc, char** argv)
{
    if (Velmora::ProgramConventions::AnswerHelpOrVersion(argc, argv, "pkgbuild", kUsage))
        return 0;
    // The arguments must be exactly the program name, --root, a folder and an output path;
    // anything else gets the usage text and exit 2.
    if (argc != 4 || std::string(argv[1]) != "--root")
    {
        std::cerr << kUsage;
        return 2;
    }
    std::string error;
    if (Package::Build(argv[2], argv[3], &error))
        return 0;
    // A failed build reports its reason on stderr and exits 1.
    std::cerr << "pkgbuild: " << error << '\n';
    return 1;
}
