// open -W PATH: hands PATH to the desktop's opener (xdg-open) and waits for it.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "basictools/program/ProgramConventions.h"

namespace
{
const char* const kUsage = "usage: open -W PATH\n";
} // namespace

int main(int argc, char** argv)
{
    if (Velmora::ProgramConventions::AnswerHelpOrVersion(argc, argv, "open", kUsage))
        return 0;
    if (argc != 3 || std::string(argv[1]) != "-W")
    {
        std::cerr << kUsage;
        return 2;
    }
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::execlp("xdg-open", "xdg-open", argv[2], static_cast<char*>(nullptr));
        _exit(127); // no opener here: nothing to hand the file to
    }
    if (child > 0)
    {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    return 0;
}
