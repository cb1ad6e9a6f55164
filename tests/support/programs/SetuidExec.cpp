// A pkexec stand-in for tests, installed set-user-id root: runs its arguments as root at
// once, as pkexec does once the user has authenticated (it too replaces itself with the
// program, so the program's parent is whoever started it).
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2 || ::setgid(0) != 0 || ::setuid(0) != 0)
        return 127;
    ::execv(argv[1], argv + 1);
    return 127;
}
