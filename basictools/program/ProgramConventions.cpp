/*
 * Answers --help or --version when either is the only argument; Version returns the build's
 * UPDATER_VERSION.
 */
#include "basictools/program/ProgramConventions.h"

#include <iostream>

namespace Velmora::ProgramConventions
{
const char* Version()
{
    return UPDATER_VERSION;
}

bool AnswerHelpOrVersion(int argc, const char* const argv[], std::string_view name, std::string_view usage)
{
    if (argc != 2)
        return false;
    const std::string_view argument = argv[1];
    // --help prints usage exactly as given, flushed, with no newline added; --version ends its
    // line with endl.
    if (argument == "--help")
        std::cout << usage << std::flush;
    else if (argument == "--version")
        std::cout << name << ' ' << Version() << std::endl;
    else
        return false;
    return true;
}
} // namespace Velmora::ProgramConventions
