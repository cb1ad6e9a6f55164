// installer -verboseR -target TARGET -pkg PACKAGE
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "basictools/program/ProgramConventions.h"
#include "platform/archive/Package.h"

using namespace Velmora::Platform;

namespace
{
const char* const kUsage = "usage: installer -verboseR -target TARGET -pkg PACKAGE\n";
} // namespace

int main(int argc, char** argv)
{
    if (Velmora::ProgramConventions::AnswerHelpOrVersion(argc, argv, "installer", kUsage))
        return 0;
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string target;
    std::string package;
    // Options may come in any order, and a repeated option keeps its last value.
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        // Both verbose flags are accepted and ignored.
        if (args[i] == "-verboseR" || args[i] == "-verbose")
            continue;
        // An unknown word, or an option with no value after it, clears both settings and ends the
        // loop, so the usage text follows.
        if (args[i] == "-target" && i + 1 < args.size())
            target = args[++i];
        else if (args[i] == "-pkg" && i + 1 < args.size())
            package = args[++i];
        else
            target.clear(), package.clear(), i = args.size();
    }
    if (target.empty() || package.empty())
    {
        std::cerr << kUsage;
        return 2;
    }

    std::printf("installer: Package name is %s\ninstaller: Installing at base path %s\n", package.c_str(),
                target.c_str());
    std::string error;
    // Starting at -1 means the first report, even 0.0, differs by at least 0.1 and is printed.
    double shown = -1.0;
    const bool installed = Package::Install(
        package, target,
        [&shown](double percent) {
            // A report is printed only when it is at least 0.1 above the last one printed; after
            // 12.3, a report of 12.34 is skipped and 12.45 is printed.
            if (percent - shown < 0.1)
                return;
            shown = percent;
            // "%%" prints a literal percent sign, giving lines such as "installer:%12.5".
            std::printf("installer:%%%.1f\n", percent);
            // The flush lets a process reading the pipe see each line at once.
            std::fflush(stdout);
        },
        &error);
    if (!installed)
    {
        std::printf("installer: The install failed.\n");
        std::cerr << "installer: " << error << '\n';
        return 1;
    }
    std::printf("installer: The install was successful.\n");
    return 0;
}
