// hdiutil attach IMAGE -mountpoint MP | hdiutil detach MP | hdiutil create -srcfolder DIR IMAGE
#include <iostream>
#include <string>
#include <vector>

#include "basictools/program/ProgramConventions.h"
#include "platform/archive/DiskImage.h"

using namespace Velmora::Platform;

namespace
{
// The same text answers --help and is printed for a malformed command line.
const char* const kUsage = "usage: hdiutil attach IMAGE -mountpoint MOUNTPOINT\n"
                           "       hdiutil detach MOUNTPOINT\n"
                           "       hdiutil create -srcfolder FOLDER IMAGE\n";

int Usage()
{
    std::cerr << kUsage;
    return 2;
}

// Exit 0 on success and 1 when the operation fails; Usage uses 2 for a malformed command line.
int Report(bool done, const std::string& error)
{
    if (done)
        return 0;
    std::cerr << "hdiutil: " << error << '\n';
    return 1;
}
} // namespace

int main(int argc, char** argv)
{
    if (Velmora::ProgramConventions::AnswerHelpOrVersion(argc, argv, "hdiutil", kUsage))
        return 0;
    // argv[0] is dropped. Each form is matched by exact word count and position, so "attach IMG
    // -mountpoint /mnt" matches, while the same words in another order fall through to the usage
    // text.
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (args.size() == 4 && args[0] == "attach" && args[2] == "-mountpoint")
        return Report(DiskImage::Attach(args[1], args[3], &error), error);
    if (args.size() == 2 && args[0] == "detach")
        return Report(DiskImage::Detach(args[1], &error), error);
    if (args.size() == 4 && args[0] == "create" && args[1] == "-srcfolder")
        return Report(DiskImage::Create(args[2], args[3], &error), error);
    return Usage();
}
