#pragma once

#include <string_view>

// What every program of this project answers before it looks at its own arguments.
// Standard library only, so that any program can link it, even one that needs nothing
// else of ours.
namespace Velmora::ProgramConventions
{
// The version of this build: the project's version.
const char* Version();

// "--help" as the only argument prints usage to standard output; "--version" as the only
// argument prints "<name> <version>". Returns true when it answered one of them: the
// program then ends with status 0. Anywhere else on a command line both words are left
// to the program, which may give them a meaning of its own or refuse them.
bool AnswerHelpOrVersion(int argc, const char* const argv[], std::string_view name, std::string_view usage);
} // namespace Velmora::ProgramConventions
